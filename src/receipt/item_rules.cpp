// Items, barcodes and stock codes: each line item is described well enough to be identified,
// GS1 and ISBN barcodes carry a right check digit, medicines stand in sub-receipts of their
// own, and the stock codes of an item are well formed, unique and as many as its quantity.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "receipt/fault_paths.h"
#include "receipt/receipt_kinds.h"
#include "receipt/validation.h"

namespace kvitra::receipt {
namespace {

constexpr size_t kMaxBarCodeBytes = 48;
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxMeasureUnitBytes = 48;

// An item's refusal: its message is the item's name in quotes, then the rest.
std::unexpected<Error> ItemFault(std::string_view code, std::string path, const Item& item,
                                 std::string_view rest) {
  return Refuse(code, std::move(path), "'" + item.name + "' " + std::string(rest));
}

// White space as Unicode defines it, the ASCII characters first; the others by their UTF-8
// bytes, so nothing is decoded.
constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// The byte length of the white-space character at the front (or the back) of `s`, or 0.
size_t SpaceAt(std::string_view s, bool back) {
  // `s` must not be empty, for front() and back() need a character; TrimWhiteSpace tests that
  // before each call.
  if (kAsciiSpace.find(back ? s.back() : s.front()) != std::string_view::npos) return 1;
  for (std::string_view space : kWideSpace) {
    if (back ? s.ends_with(space) : s.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view TrimWhiteSpace(std::string_view s) {
  while (!s.empty() && SpaceAt(s, false) > 0) s.remove_prefix(SpaceAt(s, false));
  while (!s.empty() && SpaceAt(s, true) > 0) s.remove_suffix(SpaceAt(s, true));
  return s;
}

// The integer part of a quantity, the fraction dropped toward zero.
Result<Decimal> IntegerPart(const Decimal& qty) {
  // 2.7 rounds to 3, which is further from zero than 2.7, so the sign is taken off and 2 remains;
  // -2.5 goes to -3 and back to -2. 2.3 rounds to 2 and stays.
  const Decimal rounded = qty.Round(0);  // half away from zero: one too far for fractions of .5 up
  if (rounded.Abs() > qty.Abs()) return rounded - rounded.Sign();
  return rounded;
}

// Rows of `product` in the medicine category among the given barcodes.
Result<uint64_t> CountMedicines(db::Database& database, const std::vector<std::string>& codes) {
  // Bounded statements: a huge receipt must not pass the engines' parameter limits.
  constexpr size_t k_codes_per_statement = 500;
  // The codes must be distinct: the counts of the statements are added up, so a code standing in
  // two of them would be counted twice. 1200 codes make statements of 500, 500 and 200, each with
  // one more parameter for the category; no codes make no statement and give 0.
  uint64_t count = 0;
  for (size_t from = 0; from < codes.size(); from += k_codes_per_statement) {
    const size_t to = std::min(codes.size(), from + k_codes_per_statement);
    std::string condition = "\"categoryCode\" = ? AND \"barcode\" IN (";
    std::vector<db::Value> args{std::string("005")};
    for (size_t i = from; i < to; ++i) {
      // Only placeholders go into the text: the barcodes come from the posted receipt and are
      // passed as arguments.
      condition += i == from ? "?" : ",?";
      args.emplace_back(codes[i]);
    }
    condition += ")";
    auto rows = database.Count<db::ProductEntity>(db::Where(condition, std::move(args)));
    if (!rows) return Fail(rows.error());
    count += *rows;
  }
  return count;
}

}  // namespace

// Counting from the right lets one loop serve codes of different lengths. For 1236 the sum is 3*3
// + 2 + 3*1 = 14, so the check digit must be 10 - 4 = 6 and the code passes.
bool checkGS1(std::string_view code) {
  code = TrimWhiteSpace(code);
  // Nothing left has no check digit.
  if (code.empty() || !std::all_of(code.begin(), code.end(), IsAsciiDigit)) return false;
  // From the right: the check digit, then weights 3, 1, 3, ...
  int sum = 0;
  for (size_t pos = 1; pos < code.size(); ++pos) {
    const int digit = code[code.size() - 1 - pos] - '0';
    sum += pos % 2 == 1 ? 3 * digit : digit;
  }
  // A sum that is a multiple of ten needs the digit 0; without that case the result would be 10,
  // which no last digit can equal.
  const int expected = sum % 10 == 0 ? 0 : 10 - sum % 10;
  return code.back() - '0' == expected;
}

// Hyphens and spaces are skipped, so the lengths tested below count values and not characters.
bool checkISBN(std::string_view code) {
  std::vector<int> values;
  values.reserve(code.size());
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    if (c == 'X' || c == 'x') {
      values.push_back(10);
    } else if (IsAsciiDigit(c)) {
      values.push_back(c - '0');
    } else {
      return false;
    }
  }
  int sum = 0;
  // Weights 10 down to 1, the check digit included, must give a multiple of 11: 0-306-40615-2
  // gives 132, which is 12 * 11.
  if (values.size() == 10) {
    for (size_t pos = 0; pos < 10; ++pos) sum += values[pos] * int(10 - pos);
    return sum % 11 == 0;
  }
  // Weights 1, 3, 1, ... with the check digit included must give a multiple of 10:
  // 978-0-306-40615-7 gives 100.
  if (values.size() == 13) {
    for (size_t pos = 0; pos < 13; ++pos) sum += values[pos] * (pos % 2 == 0 ? 1 : 3);
    return sum % 10 == 0;
  }
  return false;
}

// Stops at the first fault, so the order of the checks decides which one is reported when an item
// has several. The patterns are static because compiling them for each receipt would be costly;
// matching does not change them.
Status ReceiptValidator::validateItems(const Receipt& receipt) {
  static const RE2 k_classification_code(R"(\b[\d]{7}\b)");
  static const RE2 k_tax_product_code(R"(\b[\d]{3,10}\b)");
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    if (sub.items.empty()) {
      return Refuse("ITEMS_MISSING", SubReceiptPath(i, "items"),
                    "Бүтээгдэхүүн үйлчилгээний мэдээлэл хоосон байна.");
    }
    for (size_t j = 0; j < sub.items.size(); ++j) {
      const Item& item = sub.items[j];
      auto at = [&](std::string_view field) { return ItemPath(i, j, field); };
      const bool no_barcode = !item.barCode || item.barCode->empty();
      // kUndefined is the one type that may come without a barcode. An item with neither barcode
      // nor type is refused here, before the kUnset test below is reached.
      if (no_barcode && item.barCodeType != BarCodeType::kUndefined) {
        return ItemFault("ITEM_BAR_CODE_MISSING", at("barCode"), item,
                         "бүтээгдэхүүний barCode талбарын утга хоосон байна.");
      }
      if (item.barCode && item.barCode->size() > kMaxBarCodeBytes) {
        return ItemFault("ITEM_BAR_CODE_TOO_LONG", at("barCode"), item,
                         "бүтээгдэхүүний barCode талбарын урт 48 тэмдэгтээс хэтэрсэн байна.");
      }
      if (item.name.size() > kMaxNameBytes) {
        return ItemFault("ITEM_NAME_TOO_LONG", at("name"), item,
                         "бүтээгдэхүүний name талбарын урт 1024 тэмдэгтээс хэтэрсэн байна.");
      }
      if (item.measureUnit.size() > kMaxMeasureUnitBytes) {
        return ItemFault("ITEM_MEASURE_UNIT_TOO_LONG", at("measureUnit"), item,
                         "бүтээгдэхүүний measureUnit талбарын урт 48 тэмдэгтээс хэтэрсэн байна.");
      }
      if (item.barCodeType == BarCodeType::kUnset) {
        return ItemFault("BAR_CODE_TYPE_MISSING", at("barCodeType"), item,
                         "бүтээгдэхүүний barCodeType талбар хоосон байна.");
      }
      if (item.barCodeType != BarCodeType::kUndefined) {
        // validateBarCode sees the item alone and leaves the path empty; the item's position is
        // known only here, so a copy of the error gets the path.
        if (Status s = validateBarCode(item); !s) {
          Error located = s.error();
          located.path = at("barCode");
          return Fail(std::move(located));
        }
      }
      if (item.classificationCode.empty()) {
        return ItemFault("ITEM_CLASSIFICATION_CODE_MISSING", at("classificationCode"), item,
                         "бүтээгдэхүүний classificationCode талбарын утга хоосон байна.");
      }
      if (!RE2::PartialMatch(item.classificationCode, k_classification_code)) {
        return ItemFault("ITEM_CLASSIFICATION_CODE_INVALID", at("classificationCode"), item,
                         "бүтээгдэхүүний classificationCode талбарын утга 7 орон бүхий бүхэл тоон "
                         "утга байх ёстой.");
      }
      // The checks that follow are for untaxed sub-receipts only; a rule meant for every item has
      // to stand above this one.
      if (!IsUntaxed(sub.taxType)) continue;
      if (!item.taxProductCode || item.taxProductCode->empty()) {
        return Refuse(
            "ITEM_TAX_PRODUCT_CODE_MISSING", at("taxProductCode"),
            "Дэд баримтын taxType талбарын утга VAT_FREE эсвэл VAT_ZERO эсвэл NOT_VAT үед '" +
                item.name +
                "' бүтээгдэхүүний taxProductCode талбарт татварын 3-10 оронтой кодыг "
                "дамжуулана.");
      }
      if (!RE2::PartialMatch(*item.taxProductCode, k_tax_product_code)) {
        return ItemFault("ITEM_TAX_PRODUCT_CODE_INVALID", at("taxProductCode"), item,
                         "бүтээгдэхүүний taxProductCode талбарын утга 3-10 орон бүхий бүхэл тоон "
                         "утга байх ёстой.");
      }
    }
  }
  return {};
}

Status ReceiptValidator::validateBarCode(const Item& item) {
  // An absent barcode is read as empty text, which both checks turn down. Types other than GS1 and
  // ISBN have no rule here and pass.
  const std::string_view code = item.barCode ? std::string_view(*item.barCode) : "";
  if (item.barCodeType == BarCodeType::kGs1 && !checkGS1(code))
    return ItemFault("ITEM_BAR_CODE_GS1_INVALID", "", item,
                     "бүтээгдэхүүний barCode GS1 нөхцөлийг хангасангүй.");
  if (item.barCodeType == BarCodeType::kIsbn && !checkISBN(code))
    return ItemFault("ITEM_BAR_CODE_ISBN_INVALID", "", item,
                     "бүтээгдэхүүний barCode ISBN нөхцөлийг хангасангүй.");
  return {};
}

// A sub-receipt passes when it has no item with data or when that item has no stockQR array.
// Otherwise the number of codes is compared first, then each code must be text, have the right
// form and be new.
Status ReceiptValidator::validateStockQr(const Receipt& receipt) {
  static const RE2 k_stock_code("[A-Fa-f0-9]{32}");
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    // Only the first item that carries data is looked at.
    auto item = std::find_if(sub.items.begin(), sub.items.end(),
                             [](const Item& it) { return it.data.has_value(); });
    if (item == sub.items.end()) continue;
    const size_t j = size_t(item - sub.items.begin());
    auto code_at = [&](size_t k) { return ItemPath(i, j, "data/stockQR/" + std::to_string(k)); };
    auto found = item->data->find("stockQR");
    if (found == item->data->end() || !found->second.IsArray()) continue;
    const JsonValue::Array& codes = found->second.AsArray();
    log::Debug("stockQR size: {}", codes.size());
    const Result<Decimal> whole = IntegerPart(item->qty);
    if (!whole) return Fail(whole.error());
    // With a quantity of 2.7 the array must hold two codes, and with 0.5 none. Both sides are
    // compared as Decimal, so a large quantity is not narrowed to an integer type.
    if (*whole != Decimal(int64_t(codes.size()))) {
      return Refuse("STOCK_QR_COUNT_MISMATCH", ItemPath(i, j, "qty"),
                    fmt::format("receipt.items.qty талбарын бүхэл хэсэг ({}) нь data.stockQR "
                                "талбарын элементийн тоотой ({}) таарсангүй.",
                                *whole, codes.size()));
    }
    std::unordered_set<std::string_view> seen;
    for (size_t k = 0; k < codes.size(); ++k) {
      if (!codes[k].IsString())
        return Refuse(
            "STOCK_QR_NOT_TEXT", code_at(k),
            fmt::format("receipt.items.data.stockQR[{}] талбарын утга тэмдэгт мөр байх ёстой.", k));
      const std::string& code = codes[k].AsString();
      // FullMatch ties the pattern to both ends of the text, so 33 hex digits fail just as 31 do.
      if (!RE2::FullMatch(code, k_stock_code)) {
        return Refuse("STOCK_QR_INVALID", code_at(k),
                      fmt::format("receipt.items.data.stockQR[{}] талбарын утга буруу байна. "
                                  "/Шалгасан нөхцөл: ^[A-Fa-f0-9]{{32}}$/",
                                  k));
      }
      if (!seen.insert(code).second)
        return Refuse("STOCK_QR_DUPLICATE", code_at(k),
                      fmt::format("receipt.items.data.stockQR[{}] элемент давхардсан байна", k));
    }
  }
  return {};
}

// The medicine rule needs product queries, so it runs only where the condition looked up says
// IsMedicine. A failed lookup is returned as an error and not taken for a no.
Status ReceiptValidator::validateProducts(const Receipt& receipt) {
  auto condition = d_.condition.LookupCondition();
  if (!condition) return Fail(condition.error());
  if (!condition->IsMedicine) return {};
  return validationPharmacy(receipt);
}

Status ReceiptValidator::validationPharmacy(const Receipt& receipt) {
  auto database = d_.database.GetDatabase();
  if (!database) return Fail(database.error());
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    // Distinct codes in the order they first appear.
    std::vector<std::string> codes;
    std::unordered_set<std::string> seen;
    for (const Item& item : sub.items) {
      // Items without a barcode share one placeholder and so add one code to the total. Beside
      // medicines that makes the sub-receipt a mixed one, unless a medicine's product row carries
      // this very text as its barcode.
      std::string code = item.barCode.value_or("NO BARCODE");
      if (seen.insert(code).second) codes.push_back(std::move(code));
    }
    if (codes.empty()) continue;
    auto medicines = CountMedicines(**database, codes);
    if (!medicines) return Fail(medicines.error());
    log::Debug("BarCode checker: {} = {}", *medicines, codes.size());
    // None or all of the distinct codes may be medicines: of three codes, two found are refused.
    // Repeats must be gone by now, for two lines of one medicine would otherwise be two codes with
    // one matching row and look mixed.
    if (*medicines > 0 && *medicines < codes.size())
      return Refuse("MEDICINES_MIXED", SubReceiptPath(i, "items"),
                    "Эмийн бүтээгдэхүүнүүдийг нэг дэд баримтанд багтаана.");
  }
  return {};
}

}  // namespace kvitra::receipt
