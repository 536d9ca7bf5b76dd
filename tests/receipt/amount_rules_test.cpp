// Amounts that add up exactly, and VAT and city tax recomputed from them to the cent.
#include <gtest/gtest.h>

#include "receipt/validator_env.h"

namespace kvitra::receipt {
namespace {

using testing::Dec;
using testing::FirstItem;
using testing::MessageOf;
using testing::RuleCase;
using testing::Sale;

// Adds nothing to the base, which supplies validator_ and ExpectCases; it only gives these tests a
// suite name.
class AmountRulesTest : public testing::ValidatorTest {};

// Every amount of the one-item sale at once: the item's, its sub-receipt's and the receipt's.
void Amounts(Receipt& r, std::string_view total, std::string_view vat, std::string_view city) {
  // The results are dereferenced unchecked, so the texts must be valid decimals.
  const Decimal t = *Decimal::Parse(total), v = *Decimal::Parse(vat), c = *Decimal::Parse(city);
  // With one sub-receipt and one item, the same figure at all three levels keeps the sums right,
  // so a case that uses this fails only on the tax rule it is about. The first sub-receipt and its
  // first item must exist.
  for (Decimal* d : {&r.totalAmount, &r.receipts[0].totalAmount, &FirstItem(r).totalAmount}) *d = t;
  for (Decimal* d : {&r.totalVAT, &r.receipts[0].totalVAT, &FirstItem(r).totalVAT}) *d = v;
  for (Decimal* d : {&r.totalCityTax, &r.receipts[0].totalCityTax, &FirstItem(r).totalCityTax})
    *d = c;
}

TEST_F(AmountRulesTest, TotalsAddUpExactly) {
  auto two_items = [](std::string_view sub_total) {
    return [sub_total](Receipt& r) {
      // A copy, taken before the first item is changed; a reference into the list might not
      // survive the push_back below.
      Item second = FirstItem(r);
      FirstItem(r).totalAmount = Dec("0.1");
      second.totalAmount = Dec("0.2");
      r.receipts[0].items.push_back(second);
      r.receipts[0].totalAmount = Dec(sub_total);
      // The receipt and its sub-receipt get the same total, so only the sum over the items can be
      // off.
      r.totalAmount = Dec(sub_total);
    };
  };
  // Each case has a name, a change to the sale and the expected message, empty when the sale is
  // accepted. In binary floating point 0.1 + 0.2 is not exactly 0.3, so the fourth case passes
  // only with decimal arithmetic; the fifth shows that even a difference of 0.00000001 is refused.
  const std::vector<RuleCase> cases = {
      {"valid sale", [](Receipt&) {}, ""},
      {"zero total", [](Receipt& r) { r.totalAmount = Decimal(); },
       "receipt.totalAmount талбарын утга 0-ээс их байх ёстой."},
      {"negative total", [](Receipt& r) { r.totalAmount = Dec("-112"); },
       "receipt.totalAmount талбарын утга 0-ээс их байх ёстой."},
      {"0.1 and 0.2 make 0.3", two_items("0.3"), ""},
      {"0.1 and 0.2 do not make 0.30000001", two_items("0.30000001"),
       "'S1' дэд баримтын totalAmount талбарын утга нь items талбарын totalAmount талбаруудын "
       "нийлбэртэй таарсангүй."},
      {"receipt apart from its sub-receipts", [](Receipt& r) { r.totalAmount = Dec("112.01"); },
       "Баримтын totalAmount талбарын утга нь receipts талбарын totalAmount талбаруудын "
       "нийлбэртэй таарсангүй."},
  };
  ExpectCases(cases, [&](Receipt& r) { return validator_->validateTotalAmounts(r); });
}

TEST_F(AmountRulesTest, TaxRulesAndArithmetic) {
  // Hands the sub-receipt to a merchant who is not a VAT payer, while its amounts still carry VAT.
  auto tenant = [](Receipt& r) { r.receipts[0].merchantTin = std::string(testing::kTenantTin); };
  auto vat_free = [](Receipt& r) { r.receipts[0].taxType = TaxType::kVatFree; };
  const std::string vat_must_be_zero =
      "VAT_ZERO, VAT_FREE, NOT_VAT татварын төрөлтэй/taxType/ баримтын totalVAT талбарын утга 0 "
      "байх ёстой.";
  // The tax is contained in the amount. With city tax, 112 is 100 + 10 + 2, so VAT is 112 / 112 *
  // 10 = 10 and city tax 2. Without city tax VAT is 112 / 110 * 10 = 10.1818, rounded to 10.18.
  // Without VAT, city tax is 102 / 102 * 2 = 2. Many cases break several rules at once, and the
  // expected message then fixes which check comes first: the sub-receipt's own fields before its
  // items, and the receipt's sums last.
  const std::vector<RuleCase> cases = {
      {"112 with city tax 2: VAT 10", [](Receipt&) {}, ""},
      {"112 without city tax: VAT 10.18", [](Receipt& r) { Amounts(r, "112", "10.18", "0"); }, ""},
      {"112 without city tax: VAT 10.19", [](Receipt& r) { Amounts(r, "112", "10.19", "0"); },
       "'S1' дэд баримтын 'Талх' бүтээгдэхүүний НӨАТ-г 10%-р тооцоолоогүй байна. Шалгуур дүн: "
       "10.18"},
      {"negative VAT", [](Receipt& r) { r.totalVAT = Dec("-1"); },
       "receipt.totalVAT талбарын утга эерэг утгатай байх ёстой."},
      {"negative city tax", [](Receipt& r) { r.totalCityTax = Dec("-1"); },
       "receipt.totalCityTax талбарын утга эерэг утгатай байх ёстой."},
      {"VAT_FREE sub-receipt with VAT",
       [&](Receipt& r) {
         vat_free(r);
         // Clears the sub-receipt's VAT, which is checked first, so that the item's remaining 10
         // is what gets refused. The receipt's total still says 10 too, but is compared later.
         r.receipts[0].totalVAT = Decimal();
       },
       "VAT_ZERO, VAT_FREE, NOT_VAT татварын төрөлтэй/taxType/ баримтын 'Талх' item-н totalVAT "
       "талбарын утга 0 байх ёстой."},
      {"VAT_ZERO sub-receipt declaring VAT",
       [](Receipt& r) { r.receipts[0].taxType = TaxType::kVatZero; }, vat_must_be_zero},
      {"VAT payer without VAT", [](Receipt& r) { r.receipts[0].totalVAT = Decimal(); },
       "12345678901 'Дэлгүүр' татвар төлөгч нь НӨАТ суутган төлөгч мөн тул 'S1' баримтанд НӨАТ-г "
       "тооцоолох ёстой!"},
      {"VAT payer, an item without VAT", [](Receipt& r) { FirstItem(r).totalVAT = Decimal(); },
       "12345678901 'Дэлгүүр' татвар төлөгч нь НӨАТ суутган төлөгч мөн тул 'Талх' бүтээгдэхүүнд "
       "НӨАТ-г тооцоолох ёстой!"},
      {"VAT payer, an item of 0 without VAT",
       [](Receipt& r) {
         Item free = FirstItem(r);
         free.name = "Уут";
         // An item of 0 contains no VAT, so a VAT payer may list it without any. The sums stay
         // 112, 10 and 2.
         free.totalAmount = free.totalVAT = free.totalCityTax = Decimal();
         r.receipts[0].items.push_back(free);
       },
       ""},
      {"not a VAT payer, with VAT", [&](Receipt& r) { tenant(r); },
       "23456789012 'Түрээслэгч' татвар төлөгч нь НӨАТ суутган төлөгч биш тул 'S1' баримтанд "
       "НӨАТ-г тооцоолох ёсгүй!"},
      {"not a VAT payer, an item with VAT",
       [&](Receipt& r) {
         tenant(r);
         // With its own VAT at 0 the sub-receipt passes, and the check reaches the item that still
         // has 10.
         r.receipts[0].totalVAT = Decimal();
       },
       "23456789012 'Түрээслэгч' татвар төлөгч нь НӨАТ суутган төлөгч биш тул 'Талх' "
       "бүтээгдэхүүнд НӨАТ-г тооцоолох ёсгүй!"},
      {"not a VAT payer, no VAT anywhere",
       [&](Receipt& r) {
         tenant(r);
         Amounts(r, "102", "0", "2");
       },
       ""},
      {"not a VAT payer, the receipt declaring VAT",
       [&](Receipt& r) {
         tenant(r);
         Amounts(r, "102", "0", "2");
         // Item and sub-receipt agree on 0, so only the receipt's comparison with its sub-receipts
         // can fail, and the message gives their sum, 0.
         r.totalVAT = Dec("10");
       },
       "Баримтын totalVAT талбарын утга receipts талбарын totalVAT талбаруудын нийлбэртэй "
       "таарсангүй. Шалгуур дүн: 0"},
      {"NOT_VAT item with city tax",
       [](Receipt& r) {
         Amounts(r, "102", "0", "2");
         r.receipts[0].taxType = TaxType::kNotVat;
         // The sub-receipt's city tax would be refused first; at 0 it lets the check reach the
         // item's 2.
         r.receipts[0].totalCityTax = Decimal();
       },
       "NOT_VAT татварын төрөлтэй/taxType/ баримтын 'Талх' item-н totalCityTax талбарын утга 0 "
       "байх ёстой."},
      {"NOT_VAT sub-receipt with city tax",
       [](Receipt& r) {
         Amounts(r, "102", "0", "2");
         // Here the sub-receipt and the item both keep 2, and the sub-receipt is the one reported.
         r.receipts[0].taxType = TaxType::kNotVat;
       },
       "NOT_VAT татварын төрөлтэй/taxType/ баримтын totalCityTax талбарын утга 0 байх ёстой."},
      {"item VAT off", [](Receipt& r) { FirstItem(r).totalVAT = Dec("9.99"); },
       "'S1' дэд баримтын 'Талх' бүтээгдэхүүний НӨАТ-г 10%-р тооцоолоогүй байна. Шалгуур дүн: 10"},
      {"item city tax off", [](Receipt& r) { FirstItem(r).totalCityTax = Dec("2.01"); },
       "'S1' дэд баримтын 'Талх' бүтээгдэхүүний НХАТ-г 2%-р тооцоолоогүй байна. Шалгуур дүн: 2"},
      {"sub-receipt VAT off", [](Receipt& r) { r.receipts[0].totalVAT = Dec("10.01"); },
       "'S1' дэд баримтын НӨАТ-г 10%-р тооцоолоогүй байна. Шалгуур дүн: 10"},
      {"sub-receipt city tax off", [](Receipt& r) { r.receipts[0].totalCityTax = Dec("2.5"); },
       "'S1' дэд баримтын НХАТ-г 2%-р тооцоолоогүй байна. Шалгуур дүн: 2"},
      {"city tax from the sub-receipt's amounts",
       [&](Receipt& r) {
         vat_free(r);
         Amounts(r, "102", "0", "0");
         // The item declares no city tax, yet the sub-receipt may declare 2: that figure is
         // checked against the sub-receipt's own amount, 102 / 102 * 2 = 2, and not against the
         // sum of the items.
         r.receipts[0].totalCityTax = r.totalCityTax = Dec("2");
       },
       ""},
      {"city tax from the sub-receipt's amounts enters the receipt's sum",
       [&](Receipt& r) {
         vat_free(r);
         Amounts(r, "102", "0", "0");
         // The receipt's own city tax stays 0 while its sub-receipt says 2, so the sum over the
         // sub-receipts is 2 and the receipt is refused.
         r.receipts[0].totalCityTax = Dec("2");
       },
       "Баримтын totalCityTax талбарын утга receipts талбарын totalCityTax талбаруудын "
       "нийлбэртэй таарсангүй. Шалгуур дүн: 2"},
      {"receipt VAT off", [](Receipt& r) { r.totalVAT = Dec("10.01"); },
       "Баримтын totalVAT талбарын утга receipts талбарын totalVAT талбаруудын нийлбэртэй "
       "таарсангүй. Шалгуур дүн: 10"},
      // 0.255 / 102 * 2 = 0.005 and -0.005: half away from zero, either way.
      {"expected 0.005 rounds to 0.01",
       [&](Receipt& r) {
         vat_free(r);
         Amounts(r, "0.255", "0", "0.01");
       },
       ""},
      {"expected -0.005 rounds to -0.01",
       [&](Receipt& r) {
         vat_free(r);
         // The declared tax stays positive because a negative one on the receipt is refused
         // earlier, as a case above shows. The expected value in the message is what shows the
         // rounding. The negative amount itself is no matter for this check; validateTotalAmounts
         // refuses it.
         Amounts(r, "-0.255", "0", "0.01");
       },
       "'S1' дэд баримтын 'Талх' бүтээгдэхүүний НХАТ-г 2%-р тооцоолоогүй байна. Шалгуур дүн: "
       "-0.01"},
  };
  ExpectCases(cases, [&](Receipt& r) {
    // A new lookup for each case, so that no case depends on the merchants an earlier one asked
    // for.
    MerchantLookup lookup = validator_->NewLookup();
    return validator_->validateTaxCalculation(r, lookup);
  });
}

// Two VAT_ABLE sub-receipts, one of them the tenant's: the receipt's sums are those of both.
TEST_F(AmountRulesTest, ReceiptSumsOverSubReceipts) {
  Receipt r = Sale();
  SubReceipt tenant = r.receipts[0];
  tenant.id = "S2";
  tenant.merchantTin = std::string(testing::kTenantTin);
  // The tenant pays no VAT, so its share is 0 even though the copied tax type is unchanged. The
  // receipt's VAT therefore stays at the first sub-receipt's 10.
  tenant.totalVAT = tenant.items[0].totalVAT = Decimal();
  // 51 / 102 * 2 = 1, the city tax set on the next line.
  tenant.totalAmount = tenant.items[0].totalAmount = Dec("51");
  tenant.totalCityTax = tenant.items[0].totalCityTax = Dec("1");
  r.receipts.push_back(tenant);
  // 112 + 51 = 163, and city tax 2 + 1 = 3.
  r.totalAmount = Dec("163");
  r.totalCityTax = Dec("3");
  MerchantLookup lookup = validator_->NewLookup();
  EXPECT_EQ(MessageOf(validator_->validateTotalAmounts(r)), "");
  EXPECT_EQ(MessageOf(validator_->validateTaxCalculation(r, lookup)), "");
  // 2 is the first sub-receipt's city tax alone; the message must give the sum of both, 3.
  r.totalCityTax = Dec("2");
  EXPECT_EQ(MessageOf(validator_->validateTaxCalculation(r, lookup)),
            "Баримтын totalCityTax талбарын утга receipts талбарын totalCityTax талбаруудын "
            "нийлбэртэй таарсангүй. Шалгуур дүн: 3");
}

}  // namespace
}  // namespace kvitra::receipt
