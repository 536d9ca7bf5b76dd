// Amounts and taxes: items add up to their sub-receipt and sub-receipts to the receipt; VAT of
// 10 % and city tax of 2 % of the net price are recomputed for every item, sub-receipt and the
// receipt, and a declared value is accepted when it agrees to the cent.
#include <fmt/format.h>

#include <vector>

#include "core/log.h"
#include "receipt/fault_paths.h"
#include "receipt/receipt_kinds.h"
#include "receipt/validation.h"

namespace kvitra::receipt {
namespace {

// Quotients are multiplied by up to 10 afterwards; 16 places leave far more digits than the 6 that
// go into a sum.
constexpr int kQuotientPlaces = 16;
constexpr int kCents = 2;
constexpr int kSumPlaces = 6;  // what a computed tax adds to a sum

// An amount divided by one of the fixed divisors, to 16 places; fails where the amount is too
// wide for the quotient to be written.
Result<Decimal> Over(const Result<Decimal>& amount, int64_t divisor) {
  // A failed amount passes through unchanged, so callers can chain subtraction, division and
  // multiplication and test the result once.
  if (!amount) return amount;
  return amount->Divide(Decimal(divisor), kQuotientPlaces);
}

// An amount the rules must compute is too wide to be written (a sum of 99999 and 1e-100000):
// the receipt is refused with what could not be computed and why.
std::unexpected<Error> Uncomputable(std::string_view what, const Error& error) {
  // The path stays empty because no single field is at fault; the text names the amount instead.
  return Refuse("AMOUNT_UNCOMPUTABLE", "",
                fmt::format("{} cannot be computed: {}", what, error.message));
}

// Both sides are rounded before they are compared, so it is not a tolerance: against a computed
// 10, a declared 10.004 agrees, while 10.006 becomes 10.01 and does not.
bool SameCents(const Decimal& a, const Decimal& b) { return a.Round(kCents) == b.Round(kCents); }

// Signs, and which sub-receipts may or must carry VAT and city tax. Gives, for each
// sub-receipt, whether it computes VAT: VAT_ABLE and issued by a VAT payer.
Result<std::vector<bool>> CheckTaxRules(const Receipt& receipt, MerchantLookup& merchants) {
  if (receipt.totalVAT.Sign() < 0)
    return Refuse("TOTAL_VAT_NEGATIVE", "/totalVAT",
                  "receipt.totalVAT талбарын утга эерэг утгатай байх ёстой.");
  if (receipt.totalCityTax.Sign() < 0)
    return Refuse("TOTAL_CITY_TAX_NEGATIVE", "/totalCityTax",
                  "receipt.totalCityTax талбарын утга эерэг утгатай байх ёстой.");
  // Looked up whatever the tax types are, so a merchant that cannot be found fails a wholly
  // untaxed receipt too. Its TIN is also needed for the customer lookups below.
  auto merchant = merchants.FindMerchant(receipt.merchantTin);
  if (!merchant) return Fail(merchant.error());

  // Runs parallel to receipt.receipts. Entries stay false unless the VAT_ABLE branch finds a VAT
  // payer.
  std::vector<bool> computes_vat(receipt.receipts.size(), false);
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    // Untaxed sub-receipts need no customer lookup: any VAT, on the sub-receipt or on an item,
    // refuses them.
    if (IsUntaxed(sub.taxType)) {
      if (!sub.totalVAT.IsZero()) {
        return Refuse(
            "SUB_RECEIPT_VAT_NOT_ALLOWED", SubReceiptPath(i, "totalVAT"),
            "VAT_ZERO, VAT_FREE, NOT_VAT татварын төрөлтэй/taxType/ баримтын totalVAT талбарын "
            "утга 0 байх ёстой.");
      }
      for (size_t j = 0; j < sub.items.size(); ++j) {
        if (!sub.items[j].totalVAT.IsZero()) {
          return Refuse("ITEM_VAT_NOT_ALLOWED", ItemPath(i, j, "totalVAT"),
                        "VAT_ZERO, VAT_FREE, NOT_VAT татварын төрөлтэй/taxType/ баримтын '" +
                            sub.items[j].name + "' item-н totalVAT талбарын утга 0 байх ёстой.");
        }
      }
    } else if (sub.taxType == TaxType::kVatAble) {
      // The VAT status is the customer row's, also for the merchant's own TIN.
      auto customer = merchants.FindCustomer(merchant->Tin, sub.merchantTin);
      if (!customer) return Fail(customer.error());
      computes_vat[i] = customer->VatPayer;
      if (customer->VatPayer && sub.totalVAT.IsZero()) {
        return Refuse("SUB_RECEIPT_VAT_REQUIRED", SubReceiptPath(i, "totalVAT"),
                      fmt::format("{} '{}' татвар төлөгч нь НӨАТ суутган төлөгч мөн тул '{}' "
                                  "баримтанд НӨАТ-г тооцоолох "
                                  "ёстой!",
                                  customer->Tin, customer->Name, sub.id));
      }
      if (!customer->VatPayer && !sub.totalVAT.IsZero()) {
        return Refuse("SUB_RECEIPT_VAT_NOT_ALLOWED", SubReceiptPath(i, "totalVAT"),
                      fmt::format("{} '{}' татвар төлөгч нь НӨАТ суутган төлөгч биш тул '{}' "
                                  "баримтанд НӨАТ-г тооцоолох "
                                  "ёсгүй!",
                                  customer->Tin, customer->Name, sub.id));
      }
      for (size_t j = 0; j < sub.items.size(); ++j) {
        const Item& item = sub.items[j];
        // An item with an amount of 0 may declare no VAT, since 10 % of nothing is nothing.
        if (customer->VatPayer && item.totalVAT.IsZero() && !item.totalAmount.IsZero()) {
          return Refuse(
              "ITEM_VAT_REQUIRED", ItemPath(i, j, "totalVAT"),
              fmt::format(
                  "{} '{}' татвар төлөгч нь НӨАТ суутган төлөгч мөн тул '{}' бүтээгдэхүүнд НӨАТ-г "
                  "тооцоолох ёстой!",
                  customer->Tin, customer->Name, item.name));
        }
        if (!customer->VatPayer && !item.totalVAT.IsZero()) {
          return Refuse(
              "ITEM_VAT_NOT_ALLOWED", ItemPath(i, j, "totalVAT"),
              fmt::format(
                  "{} '{}' татвар төлөгч нь НӨАТ суутган төлөгч биш тул '{}' бүтээгдэхүүнд НӨАТ-г "
                  "тооцоолох ёсгүй!",
                  customer->Tin, customer->Name, item.name));
        }
      }
    }
    // Of the untaxed kinds, NOT_VAT alone forbids city tax as well. A VAT_FREE item may carry it,
    // and its amount is then divided by 102.
    if (sub.taxType != TaxType::kNotVat) continue;
    if (!sub.totalCityTax.IsZero()) {
      return Refuse("SUB_RECEIPT_CITY_TAX_NOT_ALLOWED", SubReceiptPath(i, "totalCityTax"),
                    "NOT_VAT татварын төрөлтэй/taxType/ баримтын totalCityTax талбарын утга 0 байх "
                    "ёстой.");
    }
    for (size_t j = 0; j < sub.items.size(); ++j) {
      if (!sub.items[j].totalCityTax.IsZero()) {
        return Refuse("ITEM_CITY_TAX_NOT_ALLOWED", ItemPath(i, j, "totalCityTax"),
                      "NOT_VAT татварын төрөлтэй/taxType/ баримтын '" + sub.items[j].name +
                          "' item-н totalCityTax талбарын утга 0 байх ёстой.");
      }
    }
  }
  return computes_vat;
}

// The receipt's running sums. They are Results so that an addition that cannot be computed is
// reported once, after all sub-receipts are through.
struct TaxSums {
  Result<Decimal> city_tax;
  Result<Decimal> vat;
};

// Recomputes the taxes of one sub-receipt's items and of the sub-receipt; adds what the
// sub-receipt contributes to the receipt's sums.
Status CheckSubReceiptTaxes(const SubReceipt& sub, size_t i, bool computes_vat,
                            TaxSums& receipt_sums) {
  Result<Decimal> item_city_tax;
  Result<Decimal> item_vat;
  for (size_t j = 0; j < sub.items.size(); ++j) {
    const Item& item = sub.items[j];
    auto uncomputable = [&](const Error& error) {
      return Uncomputable(fmt::format("The taxes of '{}' in sub-receipt '{}'", item.name, sub.id),
                          error);
    };
    // Whether VAT applies follows from the taxpayer, but city tax from the item's own declaration.
    // Amounts include their taxes, so the net price is 100 parts of 100, 102, 110 or 112. With
    // both taxes, 112 gives a unit of 1, a VAT of 10 and a city tax of 2; with VAT alone, 110
    // gives a unit of 1 and a VAT of 10.
    const bool has_city_tax = item.totalCityTax.Sign() > 0;
    // One percent of the net price.
    const Result<Decimal> unit =
        Over(item.totalAmount, 100 + (computes_vat ? 10 : 0) + (has_city_tax ? 2 : 0));
    if (has_city_tax) {
      const Result<Decimal> expected = unit * 2;
      if (!expected) return uncomputable(expected.error());
      if (!SameCents(item.totalCityTax, *expected)) {
        return Refuse("ITEM_CITY_TAX_MISMATCH", ItemPath(i, j, "totalCityTax"),
                      fmt::format("'{}' дэд баримтын '{}' бүтээгдэхүүний НХАТ-г 2%-р тооцоолоогүй "
                                  "байна. Шалгуур дүн: {}",
                                  sub.id, item.name, expected->Round(kCents)));
      }
      // The computed tax is added, not the declared one, and with 6 places instead of cents. A
      // hundred items of 1.00 with city tax alone add 0.019608 each, 1.9608 in all, which rounds
      // to 1.96; adding cents would give 2.00.
      item_city_tax += expected->Round(kSumPlaces);
    }
    if (computes_vat) {
      const Result<Decimal> expected = unit * 10;
      if (!expected) return uncomputable(expected.error());
      if (!SameCents(item.totalVAT, *expected)) {
        return Refuse(
            "ITEM_VAT_MISMATCH", ItemPath(i, j, "totalVAT"),
            fmt::format("'{}' дэд баримтын '{}' бүтээгдэхүүний НӨАТ-г 10%-р тооцоолоогүй байна. "
                        "Шалгуур дүн: {}",
                        sub.id, item.name, expected->Round(kCents)));
      }
      item_vat += expected->Round(kSumPlaces);
    }
  }
  auto uncomputable = [&](const Error& error) {
    return Uncomputable(fmt::format("The taxes of sub-receipt '{}'", sub.id), error);
  };
  // The additions in the loop are not tested one by one; a sum that failed is caught here, before
  // it is dereferenced.
  if (!item_city_tax) return uncomputable(item_city_tax.error());
  if (!item_vat) return uncomputable(item_vat.error());
  log::Debug("calcSubReceiptTotalCityTax: {}", *item_city_tax);

  // Skipped for sub-receipts that compute no VAT: CheckTaxRules has already required their VAT to
  // be 0, so they add nothing to the receipt's sum.
  if (computes_vat) {
    // Without the city tax the amount is 110 % of the net price, and an eleventh of it is the VAT.
    // This also holds when just some items carry city tax: items of 112 and 110 make 222, less 2
    // is 220, and 220 / 11 = 20, the 10 + 10 of the items.
    const Result<Decimal> computed = Over(sub.totalAmount - *item_city_tax, 11);
    if (!computed) return uncomputable(computed.error());
    const Decimal& expected = *computed;
    // The item sum is made of values rounded to 6 places, so it can fall on the other side of a
    // cent boundary than the eleventh of the total. A declared VAT that matches either one is
    // accepted; the refusal quotes the eleventh.
    if (!SameCents(sub.totalVAT, expected) && !SameCents(sub.totalVAT, *item_vat)) {
      log::Debug("1.vat: {}", expected);
      log::Debug("1.vatTmp: {}", *item_vat);
      log::Debug("1.total: {}", sub.totalVAT);
      log::Debug("2.vat: {}", expected.Round(kCents));
      log::Debug("2.vatTmp: {}", item_vat->Round(kCents));
      log::Debug("2.total: {}", sub.totalVAT.Round(kCents));
      log::Debug("3.vat: {}", expected.Round(kSumPlaces));
      log::Debug("3.vatTmp: {}", item_vat->Round(kSumPlaces));
      log::Debug("3.total: {}", sub.totalVAT.Round(kSumPlaces));
      return Refuse(
          "SUB_RECEIPT_VAT_MISMATCH", SubReceiptPath(i, "totalVAT"),
          fmt::format("'{}' дэд баримтын НӨАТ-г 10%-р тооцоолоогүй байна. Шалгуур дүн: {}", sub.id,
                      expected.Round(kCents)));
    }
    // The recomputed value counts, whichever of the two the declared one agreed with.
    receipt_sums.vat += expected.Round(kSumPlaces);
  }

  // The item sum is tried first. Otherwise the amount less the declared VAT, which has been
  // checked by now, is taken as 102 % of the net price, and its fifty-first part is the 2 %: (112
  // - 10) / 51 = 2.
  if (!SameCents(sub.totalCityTax, *item_city_tax)) {
    // City tax may also be declared from the sub-receipt's own amounts.
    const Result<Decimal> from_total = Over(sub.totalAmount - sub.totalVAT, 51);
    if (!from_total) return uncomputable(from_total.error());
    log::Debug("CityTax from subReceipt.TotalAmount: {}", *from_total);
    if (!SameCents(sub.totalCityTax, *from_total)) {
      return Refuse("SUB_RECEIPT_CITY_TAX_MISMATCH", SubReceiptPath(i, "totalCityTax"),
                    fmt::format("'{}' дэд баримтын НХАТ-г 2%-р тооцоолоогүй байна. Шалгуур дүн: {}",
                                sub.id, item_city_tax->Round(kCents)));
    }
    // From here on the value the declaration agreed with counts, so the receipt's total is held
    // against the same basis. The VAT above was already computed with the item sum and is not
    // affected.
    item_city_tax = from_total;
  }
  receipt_sums.city_tax += item_city_tax;
  return {};
}

}  // namespace

// Works from the inside out: items against their sub-receipt, then sub-receipts against the
// receipt. A receipt without sub-receipts fails at the end, because its total must be above 0 and
// its sum is 0.
Status ReceiptValidator::validateTotalAmounts(const Receipt& receipt) {
  if (receipt.totalAmount.Sign() <= 0)
    return Refuse("TOTAL_AMOUNT_NOT_POSITIVE", "/totalAmount",
                  "receipt.totalAmount талбарын утга 0-ээс их байх ёстой.");
  Result<Decimal> sum;
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    Result<Decimal> items;
    for (const Item& item : sub.items) items += item.totalAmount;
    if (!items) {
      return Uncomputable(fmt::format("The sum of the items of sub-receipt '{}'", sub.id),
                          items.error());
    }
    // Amounts are compared exactly, not to the cent as taxes are: items of 1.00 and 2.00 refuse a
    // declared 3.001.
    if (*items != sub.totalAmount) {
      return Refuse("SUB_RECEIPT_TOTAL_MISMATCH", SubReceiptPath(i, "totalAmount"),
                    "'" + sub.id +
                        "' дэд баримтын totalAmount талбарын утга нь items талбарын totalAmount "
                        "талбаруудын нийлбэртэй таарсангүй.");
    }
    // The declared amount can be added, as it has just been found equal to the sum of its items.
    sum += sub.totalAmount;
  }
  if (!sum) return Uncomputable("The sum of the sub-receipts", sum.error());
  log::Debug("r.TotalAmount {} == totalAmountOfSubReceipts = {}", receipt.totalAmount, *sum);
  if (receipt.totalAmount != *sum) {
    return Refuse("TOTAL_AMOUNT_MISMATCH", "/totalAmount",
                  "Баримтын totalAmount талбарын утга нь receipts талбарын totalAmount талбаруудын "
                  "нийлбэртэй таарсангүй.");
  }
  return {};
}

Status ReceiptValidator::validateTaxCalculation(const Receipt& receipt, MerchantLookup& lookup) {
  // The VAT status found here is the one the arithmetic uses: a VAT_ABLE sub-receipt whose
  // taxpayer cannot be found has already failed, and no other sub-receipt computes VAT.
  auto computes_vat = CheckTaxRules(receipt, lookup);
  // The rules are checked for the whole receipt before any arithmetic, so a forbidden VAT in the
  // last sub-receipt is reported ahead of a wrong amount in the first.
  if (!computes_vat) return Fail(computes_vat.error());

  TaxSums sums;
  // Each call adds to `sums`, so the totals below are complete only once every sub-receipt has
  // passed; the first refusal ends the check.
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    if (Status s = CheckSubReceiptTaxes(receipt.receipts[i], i, (*computes_vat)[i], sums); !s)
      return s;
  }

  if (!sums.city_tax) return Uncomputable("The taxes of the receipt", sums.city_tax.error());
  if (!sums.vat) return Uncomputable("The taxes of the receipt", sums.vat.error());
  log::Debug("------------------------------------------------------");
  log::Debug("calcReceiptTotalCityTax: {}", *sums.city_tax);
  // Compared with the recomputed sum, not with the declared city taxes of the sub-receipts.
  if (!SameCents(receipt.totalCityTax, *sums.city_tax)) {
    return Refuse(
        "TOTAL_CITY_TAX_MISMATCH", "/totalCityTax",
        fmt::format(
            "Баримтын totalCityTax талбарын утга receipts талбарын totalCityTax талбаруудын "
            "нийлбэртэй таарсангүй. Шалгуур дүн: {}",
            sums.city_tax->Round(kCents)));
  }
  log::Debug("1: {}", receipt.totalVAT);
  log::Debug("2: {}", *sums.vat);
  // The declared cents of the sub-receipts need not add up to this total. Ten sub-receipts of 1.00
  // with VAT each declare 0.09, but their recomputed 0.090909 add up to 0.90909, so the receipt
  // has to declare 0.91 and not 0.90.
  if (!SameCents(receipt.totalVAT, *sums.vat)) {
    return Refuse(
        "TOTAL_VAT_MISMATCH", "/totalVAT",
        fmt::format(
            "Баримтын totalVAT талбарын утга receipts талбарын totalVAT талбаруудын нийлбэртэй "
            "таарсангүй. Шалгуур дүн: {}",
            sums.vat->Round(kCents)));
  }
  return {};
}

}  // namespace kvitra::receipt
