// Line items: barcodes with their check digits, names, units, classification and tax product
// codes, stock codes, and medicines kept apart from other goods.
#include <gtest/gtest.h>

#include "receipt/validator_env.h"

namespace kvitra::receipt {
namespace {

using testing::Data;
using testing::FirstItem;
using testing::MessageOf;
using testing::RuleCase;
using testing::Sale;

// Each rule group is tested through its own validator method, so a fault belonging to another
// group can't hide the message under test. An empty expected message means the receipt is
// accepted.
class ItemRulesTest : public testing::ValidatorTest {};

TEST_F(ItemRulesTest, CheckDigits) {
  struct Case {
    std::string code;
    bool gs1;
    bool isbn;
  };
  // GS1 weighs the digits 1 and 3 alternately, with 1 on the last, and the sum must divide by 10:
  // 4006381333931 gives 90, and ending in 2 it gives 91. ISBN-10 weighs them 10 down to 1 and the
  // sum must divide by 11: 0-306-40615-2 gives 132. White space around a code is accepted by GS1
  // but not by ISBN, while spaces and hyphens inside are accepted by ISBN but not by GS1.
  const std::vector<Case> cases = {
      {"4006381333931", true, true},         // EAN-13, and so also an ISBN-13
      {"036000291452", true, false},         // UPC-A
      {" 4006381333931\t", true, false},     // white space around is ignored
      {"\u00A04006381333931", true, false},  // also wide white space
      {"4006381333932", false, false},
      {"40063 81333931", false, true},
      {"+4006381333931", false, false},
      {"0", true, false},
      {"1", false, false},
      {"   ", false, false},
      {"", false, false},
      {"0-306-40615-2", false, true},
      {"080442957X", false, true},
      {"080442957x", false, true},
      {"978-0-306-40615-7", false, true},
      {"9780306406157", true, true},
      {"978 0 306 40615 7", false, true},
      {"0-306-40615-3", false, false},
      {"0-306-40615", false, false},
      {"0-306-4061A-2", false, false},
  };
  // Both checks run on every code, because a 13-digit code can pass as both and a 10-character
  // ISBN only as one.
  for (const Case& c : cases) {
    EXPECT_EQ(checkGS1(c.code), c.gs1) << c.code;
    EXPECT_EQ(checkISBN(c.code), c.isbn) << c.code;
  }
  // An X counts as 10 anywhere, also in a 13-character code: 1 + 3*10 + 9 = 40.
  EXPECT_TRUE(checkISBN("1X9" + std::string(10, '0')));
}

TEST_F(ItemRulesTest, Items) {
  // Turns a change of one item into the change of a whole receipt that RuleCase takes, applied to
  // the first item.
  auto with = [](std::function<void(Item&)> f) { return [f](Receipt& r) { f(FirstItem(r)); }; };
  // Sets type and barcode together, since the check digit matters only for a declared type: the
  // same wrong code passes while the type is left undefined.
  auto gs1 = [](std::string code) {
    return [code](Item& i) {
      i.barCodeType = BarCodeType::kGs1;
      i.barCode = code;
    };
  };
  // The tax type stands on the sub-receipt and the code on the item, so both are changed. Under
  // VAT_ABLE even the code "x" is accepted, which is why these cases switch to VAT_ZERO.
  auto untaxed = [](std::optional<std::string> code) {
    return [code](Receipt& r) {
      r.receipts[0].taxType = TaxType::kVatZero;
      FirstItem(r).taxProductCode = code;
    };
  };
  // Shared by the cases with an absent and with an empty code: both count as missing, while a code
  // that is present but too short gets a message of its own.
  const std::string tax_code_missing =
      "Дэд баримтын taxType талбарын утга VAT_FREE эсвэл VAT_ZERO эсвэл NOT_VAT үед 'Талх' "
      "бүтээгдэхүүний taxProductCode талбарт татварын 3-10 оронтой кодыг дамжуулана.";
  const std::string classification =
      "'Талх' бүтээгдэхүүний classificationCode талбарын утга 7 орон бүхий бүхэл тоон утга байх "
      "ёстой.";
  // Length limits are in bytes, though the messages speak of characters. The expected texts quote
  // the item's name, 'Талх' unless a case changes it.
  const std::vector<RuleCase> cases = {
      {"valid sale", [](Receipt&) {}, ""},
      {"no items", [](Receipt& r) { r.receipts[0].items.clear(); },
       "Бүтээгдэхүүн үйлчилгээний мэдээлэл хоосон байна."},
      {"GS1 without barcode", with([](Item& i) { i.barCodeType = BarCodeType::kGs1; }),
       "'Талх' бүтээгдэхүүний barCode талбарын утга хоосон байна."},
      {"no type and no barcode", with([](Item& i) { i.barCodeType = BarCodeType::kUnset; }),
       "'Талх' бүтээгдэхүүний barCode талбарын утга хоосон байна."},
      {"no type with a barcode", with([](Item& i) {
         // Without a barcode the unset type is reported as an empty barCode; only once a barcode
         // is there does the message turn to barCodeType.
         i.barCodeType = BarCodeType::kUnset;
         i.barCode = "123";
       }),
       "'Талх' бүтээгдэхүүний barCodeType талбар хоосон байна."},
      {"GS1 right", with(gs1("4006381333931")), ""},
      {"GS1 wrong check digit", with(gs1("4006381333932")),
       "'Талх' бүтээгдэхүүний barCode GS1 нөхцөлийг хангасангүй."},
      {"GS1 of white space", with(gs1("  ")),
       "'Талх' бүтээгдэхүүний barCode GS1 нөхцөлийг хангасангүй."},
      {"wrong digit, undefined type", with([](Item& i) { i.barCode = "4006381333932"; }), ""},
      {"ISBN wrong", with([](Item& i) {
         // The last digit is one too high: the weighted sum becomes 133, which 11 does not divide.
         i.barCodeType = BarCodeType::kIsbn;
         i.barCode = "0-306-40615-3";
       }),
       "'Талх' бүтээгдэхүүний barCode ISBN нөхцөлийг хангасангүй."},
      {"barcode of 48 bytes", with([](Item& i) { i.barCode = std::string(48, '1'); }), ""},
      {"barcode of 49 bytes", with([](Item& i) { i.barCode = std::string(49, '1'); }),
       "'Талх' бүтээгдэхүүний barCode талбарын урт 48 тэмдэгтээс хэтэрсэн байна."},
      {"name of 1024 bytes", with([](Item& i) { i.name = std::string(1024, 'n'); }), ""},
      {"name of 600 Cyrillic letters", with([](Item& i) {
         // Each of these letters takes two bytes in UTF-8, so 600 of them make 1200 bytes and pass
         // the limit of 1024, although there are fewer than 1024 letters.
         i.name.clear();
         for (int k = 0; k < 600; ++k) i.name += "ш";
       }),
       "'" +
           [] {
             // The message quotes the overlong name in full, so the expected text has to build it
             // again.
             std::string n;
             for (int k = 0; k < 600; ++k) n += "ш";
             return n;
           }() +
           "' бүтээгдэхүүний name талбарын урт 1024 тэмдэгтээс хэтэрсэн байна."},
      {"unit of 25 Cyrillic letters", with([](Item& i) {
         // 25 letters of two bytes are 50 bytes, over the limit of 48.
         i.measureUnit.clear();
         for (int k = 0; k < 25; ++k) i.measureUnit += "ш";
       }),
       "'Талх' бүтээгдэхүүний measureUnit талбарын урт 48 тэмдэгтээс хэтэрсэн байна."},
      {"no classification", with([](Item& i) { i.classificationCode = ""; }),
       "'Талх' бүтээгдэхүүний classificationCode талбарын утга хоосон байна."},
      {"classification of 8 digits", with([](Item& i) { i.classificationCode = "12345678"; }),
       classification},
      {"word, space, 7 digits", with([](Item& i) { i.classificationCode = "код 1234567"; }), ""},
      {"VAT_ZERO without tax code", untaxed(std::nullopt), tax_code_missing},
      {"VAT_ZERO with empty tax code", untaxed(""), tax_code_missing},
      {"VAT_ZERO with 2-digit tax code", untaxed("12"),
       "'Талх' бүтээгдэхүүний taxProductCode талбарын утга 3-10 орон бүхий бүхэл тоон утга байх "
       "ёстой."},
      {"VAT_ZERO with tax code", untaxed("305"), ""},
      {"VAT_ABLE ignores the tax code", with([](Item& i) { i.taxProductCode = "x"; }), ""},
      {"the first fault of the second item",
       [](Receipt& r) {
         // The copied first item stays valid, so the fault must be found by going on to the
         // second. That one has two faults, an empty classification and a unit of 49 bytes, and
         // the unit is expected: its check comes before the classification's.
         Item second = FirstItem(r);
         second.name = "Сүү";
         second.classificationCode = "";
         second.measureUnit = std::string(49, 'u');
         r.receipts[0].items.push_back(second);
       },
       "'Сүү' бүтээгдэхүүний measureUnit талбарын урт 48 тэмдэгтээс хэтэрсэн байна."},
  };
  ExpectCases(cases, [&](Receipt& r) { return validator_->validateItems(r); });
}

TEST_F(ItemRulesTest, StockCodes) {
  // One code in lower case and one in upper case, both 32 hex digits, so the accepted cases cover
  // both halves of the pattern.
  const std::string a(32, 'a');
  const std::string b(32, 'B');
  // The quantity is passed as text to keep it an exact decimal, and the data as raw JSON so that a
  // case can also give wrong shapes, such as a number in the list.
  auto stock = [](std::string qty, std::string data) {
    return [qty, data](Receipt& r) {
      // The parsed result is dereferenced unchecked, so the cases must pass valid decimal text.
      FirstItem(r).qty = *Decimal::Parse(qty);
      FirstItem(r).data = Data(data);
    };
  };
  // The quantity is cut towards zero before it is compared with the number of codes: 2.9 needs 2
  // and -1.5 gives -1, where rounding down would give -2. The count is checked before the codes,
  // so "0123" as a third code is reported as a wrong count. A stockQR that is not a list is
  // skipped, whatever the quantity. A repeated code is reported at its later place, here index 2,
  // and codes differing in case are not repeats.
  const std::vector<RuleCase> cases = {
      {"qty 2.9 and two codes", stock("2.9", R"({"stockQR":[")" + a + R"(",")" + b + R"("]})"), ""},
      {"qty 2.9 and three codes",
       stock("2.9", R"({"stockQR":[")" + a + R"(",")" + b + R"(","0123"]})"),
       "receipt.items.qty талбарын бүхэл хэсэг (2) нь data.stockQR талбарын элементийн тоотой "
       "(3) таарсангүй."},
      {"qty -1.5 and none", stock("-1.5", R"({"stockQR":[]})"),
       "receipt.items.qty талбарын бүхэл хэсэг (-1) нь data.stockQR талбарын элементийн тоотой "
       "(0) таарсангүй."},
      {"not a list", stock("5", R"({"stockQR":"x"})"), ""},
      {"not a string", stock("2", R"({"stockQR":[")" + a + R"(",7]})"),
       "receipt.items.data.stockQR[1] талбарын утга тэмдэгт мөр байх ёстой."},
      {"31 hex digits", stock("1", R"({"stockQR":[")" + a.substr(1) + R"("]})"),
       "receipt.items.data.stockQR[0] талбарын утга буруу байна. /Шалгасан нөхцөл: "
       "^[A-Fa-f0-9]{32}$/"},
      {"hex and a new line", stock("1", R"({"stockQR":[")" + a + R"(\n"]})"),
       "receipt.items.data.stockQR[0] талбарын утга буруу байна. /Шалгасан нөхцөл: "
       "^[A-Fa-f0-9]{32}$/"},
      {"a repeated code",
       stock("3", R"({"stockQR":[")" + a + R"(",")" + b + R"(",")" + a + R"("]})"),
       "receipt.items.data.stockQR[2] элемент давхардсан байна"},
      {"the same code in two cases",
       stock("2", R"({"stockQR":[")" + b + R"(",")" + std::string(32, 'b') + R"("]})"), ""},
      {"only the first item with data counts",
       [&](Receipt& r) {
         // Data without stockQR still counts as the first data, so the bad code on the second item
         // is not reached.
         FirstItem(r).data = Data(R"({"note":1})");
         Item second = FirstItem(r);
         second.data = Data(R"({"stockQR":["bad"]})");
         r.receipts[0].items.push_back(second);
       },
       ""},
  };
  ExpectCases(cases, [&](Receipt& r) { return validator_->validateStockQr(r); });
}

TEST_F(ItemRulesTest, MedicinesStandInSubReceiptsOfTheirOwn) {
  // Category "005" marks the medicines here and "001" the other good. Two different medicines are
  // needed to show that they may share a sub-receipt.
  for (auto [code, category] : {std::pair{"111", "005"}, {"222", "005"}, {"333", "001"}}) {
    db::ProductEntity product;
    product.BarCode = code;
    product.CategoryCode = category;
    ASSERT_TRUE(Db()->Insert(product));
  }
  // The outer list holds one entry per sub-receipt and the inner one a barcode per item; nullopt
  // is an item without a barcode.
  auto with_codes = [](std::vector<std::vector<std::optional<std::string>>> subs) {
    return [subs](Receipt& r) {
      // Copied before the list is cleared, because a reference into it would be left dangling.
      const SubReceipt model = r.receipts[0];
      r.receipts.clear();
      for (const auto& codes : subs) {
        SubReceipt sub = model;
        sub.items.clear();
        for (const auto& code : codes) {
          Item item = model.items[0];
          item.barCode = code;
          sub.items.push_back(item);
        }
        r.receipts.push_back(sub);
      }
    };
  };
  const std::string mixed = "Эмийн бүтээгдэхүүнүүдийг нэг дэд баримтанд багтаана.";
  // An item without a barcode counts as another good: it may not stand beside a medicine but
  // passes where there is none.
  const std::vector<RuleCase> cases = {
      {"a medicine and another good", with_codes({{"111", "333"}}), mixed},
      {"each in its own sub-receipt", with_codes({{"111", "222", "111"}, {"333"}}), ""},
      {"a medicine and an item without barcode", with_codes({{"111", std::nullopt}}), mixed},
      {"no medicine", with_codes({{"333", "", std::nullopt}}), ""},
  };

  // A terminal that sells no medicines does not look.
  Receipt mixed_sale = Sale();
  // Takes the first case, which is refused further down, so that the only difference between the
  // two results is the terminal's condition.
  cases[0].change(mixed_sale);
  EXPECT_EQ(MessageOf(validator_->validateProducts(mixed_sale)), "");

  // Must come after the check above, which relies on IsMedicine not being set yet.
  ASSERT_TRUE(condition_->WriteCondition(Condition{.IsMedicine = true}));
  ExpectCases(cases, [&](Receipt& r) { return validator_->validateProducts(r); });
}

}  // namespace
}  // namespace kvitra::receipt
