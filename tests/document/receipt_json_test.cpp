/*
 * Pins down the JSON form of a receipt in both directions: what the reader accepts, what the
 * writer puts out, and which error a bad document gives. Most cases go through Parse or ParseError
 * and then compare the text from ReceiptToJson, so the order of keys, the escapes and the form of
 * numbers count as much as the values. The later cases feed the same ReadReceipt from XML and form
 * bodies, read onto a receipt that already holds data, and use the readers and writers of single
 * parts. kFullReceipt is the shared sample, and changing it affects several cases at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.h"
#include "document/receipt.h"
#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "web/binding.h"

namespace kvitra {
namespace {

// A failed parse is recorded without ending the test, and an empty Receipt is returned. The caller
// goes on with default values, so later failures in the same test may only follow from this one.
Receipt Parse(std::string_view json) {
  auto receipt = ParseReceipt(json);
  EXPECT_TRUE(receipt.has_value()) << json << ": " << (receipt ? "" : receipt.error().Text());
  return receipt ? std::move(*receipt) : Receipt();
}

// The counterpart of Parse for input that must be refused. If the document is accepted after all,
// the failure is recorded and a default JsonError is returned for the caller to compare.
JsonError ParseError(std::string_view json) {
  auto receipt = ParseReceipt(json);
  EXPECT_FALSE(receipt.has_value()) << json;
  return receipt ? JsonError() : receipt.error();
}

// A receipt with every field set, in the declared order of the JSON form.
constexpr std::string_view kFullReceipt =
    R"({"id":"000000038001234560101202400000001","version":"3.2.50","totalAmount":112.5,)"
    R"("totalVAT":10,"totalCityTax":2.05,"branchNo":"001","districtCode":"3501",)"
    R"("merchantTin":"37900846788","posNo":"POS-1","customerTin":"12345678901",)"
    R"("consumerNo":"","type":"B2B_INVOICE","inactiveId":"x","invoiceId":"123",)"
    R"("reportMonth":"2024-02-01","receipts":[{"id":"sub-1","totalAmount":112.5,)"
    R"("taxType":"VAT_ABLE","items":[{"name":"Milk \u003c1L\u003e \u0026 co",)"
    R"("barCode":"4607001771555","barCodeType":"GS1","classificationCode":"2211100",)"
    R"("taxProductCode":"305","measureUnit":"pcs","qty":1.5,"unitPrice":75,)"
    R"("totalAmount":112.5,"totalVAT":10,"totalCityTax":2.05,"data":{"lotNo":null,)"
    R"("stockQR":["a","b"]}}],"itemsCount":1,"merchantTin":"37900846788","totalVAT":10,)"
    R"("totalCityTax":2.05,"bankAccountNo":"5001","bankAccountId":7,"iBan":"MN12",)"
    R"("bankId":5,"bankCode":"050000","data":{"location":[{"ipAddress":"10.0.0.1",)"
    R"("locationType":"GPS"}],"receiptId":"r-1"},"invoiceId":"inv"}],)"
    R"("payments":[{"code":"PAYMENT_CARD","exchangeCode":"BANK","paidAmount":112.5,)"
    R"("status":"PAID","data":{"easy":true,"rrn":"0042"}}],"data":{"note":"\u2028"},)"
    R"("posId":42,"status":"SUCCESS","message":"","qrData":"12345","lottery":"AB 12345678",)"
    R"("date":"2024-03-05 14:07:09","easy":true,"exchangeData":{"bank":{"headers":)"
    R"({"X-Key":["1","2"]},"queryParams":{"q":null}}}})";

TEST(ReceiptJsonTest, FullReceiptRoundTripsInDeclaredOrder) {
  const Receipt receipt = Parse(kFullReceipt);
  EXPECT_EQ(ReceiptToJson(receipt), kFullReceipt);
  EXPECT_EQ(Parse(ReceiptToJson(receipt)), receipt);

  EXPECT_EQ(receipt.type, ReceiptType::kB2bInvoice);
  ASSERT_EQ(receipt.receipts.size(), 1u);
  EXPECT_EQ(receipt.receipts[0].items[0].name, "Milk <1L> & co");
  // Mantissa 15 with exponent -1 is 15 × 0.1 = 1.5, the qty of the sample, so the decimal is
  // compared exactly and without a floating-point literal.
  EXPECT_EQ(receipt.receipts[0].items[0].qty, Decimal(Decimal::Mantissa(15), -1));
  EXPECT_EQ(receipt.payments[0].status, PaymentStatus::kPaid);
  EXPECT_EQ(receipt.posId, 42);
  EXPECT_EQ(FormatDateTime(receipt.date.Civil()), "2024-03-05 14:07:09");
  ASSERT_TRUE(receipt.exchangeData.has_value());
  // A query parameter given as null stays in the map as a null value; it is not dropped as if the
  // key were absent.
  EXPECT_TRUE(receipt.exchangeData->at("bank").queryParams->at("q").IsNull());
}

TEST(ReceiptJsonTest, StoredFormLeavesOutOnlyTheQrText) {
  const Receipt receipt = Parse(kFullReceipt);
  std::string expected(kFullReceipt);
  // Cutting this one fragment from the sample leaves the order and spelling of all other fields
  // under test, so a stored form that lost or moved another field would fail too.
  expected.erase(expected.find(R"("qrData":"12345",)"),
                 std::string_view(R"("qrData":"12345",)").size());
  EXPECT_EQ(ReceiptToJson(receipt, ReceiptJsonForm::kStored), expected);
}

TEST(ReceiptJsonTest, EmptyDocumentWritesEveryAlwaysField) {
  // Optional fields such as customerTin, message and data are missing from this text because they
  // were not given. Lists that were not given are written as null, unset enumerations as "", and
  // the date as the first day of year 1.
  EXPECT_EQ(ReceiptToJson(Parse("{}")),
            R"({"id":"","version":"","totalAmount":0,"totalVAT":0,"totalCityTax":0,)"
            R"("branchNo":"","districtCode":"","merchantTin":"","posNo":"","type":"",)"
            R"("receipts":null,"payments":null,"posId":0,"status":"",)"
            R"("date":"0001-01-01 00:00:00","easy":false})");
  // A bare null is a valid document and leaves the receipt at its defaults, unlike the array
  // refused in WrongJsonTypesNameTheFieldPath.
  EXPECT_EQ(Parse("null"), Receipt());
}

// The fields do not share one rule for empty values. An empty customerTin or payments list is
// written back as given, but an empty items list, a zero bankAccountId and an empty bankAccountNo
// are left out. An itemsCount of 0 is kept, and a reportMonth of "" or "null" counts as not given.
TEST(ReceiptJsonTest, AbsentNullAndEmptyStayApart) {
  const struct {
    const char* in;
    const char* fragment;  // expected in the output; nullptr: the key must be left out
    // Text that must not occur anywhere in the output; nullptr skips this check.
    const char* key;
  } cases[] = {
      {R"({})", nullptr, "\"customerTin\""},
      {R"({"customerTin":null})", nullptr, "\"customerTin\""},
      {R"({"customerTin":""})", R"("customerTin":"")", nullptr},
      {R"({})", R"("payments":null)", nullptr},
      {R"({"payments":null})", R"("payments":null)", nullptr},
      {R"({"payments":[]})", R"("payments":[])", nullptr},
      {R"({"receipts":[{"items":[]}]})",
       R"("receipts":[{"id":"","totalAmount":0,"taxType":"",)"
       R"("merchantTin":"","totalVAT":0,"totalCityTax":0}])",
       nullptr},
      {R"({"receipts":[null]})", R"("receipts":[{"id":"","totalAmount":0,)", nullptr},
      {R"({"data":null})", nullptr, "\"data\""},
      {R"({"data":{}})", R"("data":{})", nullptr},
      {R"({"reportMonth":""})", nullptr, "reportMonth"},
      {R"({"reportMonth":"null"})", nullptr, "reportMonth"},
      {R"({"receipts":[{"bankAccountId":0,"bankAccountNo":"","itemsCount":0}]})",
       R"("merchantTin":"","totalVAT":0,"totalCityTax":0}])", nullptr},
      {R"({"receipts":[{"itemsCount":0}]})", R"("itemsCount":0)", nullptr},
      {R"({"date":null})", R"("date":"0001-01-01 00:00:00")", nullptr},
  };
  for (const auto& c : cases) {
    const std::string out = ReceiptToJson(Parse(c.in));
    if (c.fragment != nullptr) {
      EXPECT_NE(out.find(c.fragment), std::string::npos) << c.in << out;
    }
    if (c.key != nullptr) {
      EXPECT_EQ(out.find(c.key), std::string::npos) << c.in << out;
    }
  }
  EXPECT_FALSE(Parse(R"({"customerTin":null})").customerTin.has_value());
  // The comparison is with an optional, so it holds only if the field has a value and that value
  // is empty. An absent customerTin would fail it.
  EXPECT_EQ(Parse(R"({"customerTin":""})").customerTin, "");
}

TEST(ReceiptJsonTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // The unknown key carries a nested object with an array, so the reader has to skip a whole value
  // and still find RECEIPTS after it.
  const Receipt receipt =
      Parse(R"({"TOTALAMOUNT":5,"Type":"B2C_RECEIPT","unknown":{"deep":[1,2]},)"
            R"("RECEIPTS":[{"TaxType":"NOT_VAT","ITEMS":[{"NAME":"x"}]}],"posid":7})");
  EXPECT_EQ(receipt.totalAmount, Decimal(5));
  EXPECT_EQ(receipt.type, ReceiptType::kB2cReceipt);
  EXPECT_EQ(receipt.receipts.at(0).taxType, TaxType::kNotVat);
  EXPECT_EQ(receipt.receipts.at(0).items.at(0).name, "x");
  EXPECT_EQ(receipt.posId, 7);
}

TEST(ReceiptJsonTest, DecimalsFromNumbersAndTextsAreWrittenPlain) {
  const struct {
    const char* value;
    const char* written;
  } cases[] = {
      {"12.50", "12.5"},  {R"("12.50")", "12.5"}, {"null", "0"},     {"1.2e3", "1200"},
      {R"("-0.0")", "0"}, {"0.000", "0"},         {"1E-3", "0.001"}, {R"("7")", "7"},
  };
  for (const auto& c : cases) {
    // The value is pasted in raw, so entries with their own quotes arrive as JSON strings and the
    // others as numbers or null.
    const Receipt receipt = Parse(std::string(R"({"totalAmount":)") + c.value + "}");
    EXPECT_EQ(receipt.totalAmount.ToString(), c.written) << c.value;
    // The comma after the number marks its end. For the input 12.50 the search is for
    // "totalAmount":12.5, and an output of 12.50 would not match.
    EXPECT_NE(ReceiptToJson(receipt).find(std::string(R"("totalAmount":)") + c.written + ","),
              std::string::npos)
        << c.value;
  }
  // Even true and [1], which are wrong JSON types, give kOther here, while a wrong type for posId
  // gives kType. Empty text is refused although null reads as 0.
  for (const char* bad : {R"("")", R"("12,5")", "true", "[1]", R"("1e")"}) {
    EXPECT_EQ(ParseError(std::string(R"({"payments":[{"paidAmount":)") + bad + "}]}").kind,
              JsonError::Kind::kOther)
        << bad;
  }
}

TEST(ReceiptJsonTest, EnumerationsAreReadFromTheRawText) {
  // Each enumeration has two messages. Null and the text "null" give the first, which names only
  // the field; any other unknown value, the empty text included, gives the second, which lists the
  // allowed names.
  constexpr std::string_view k_type_null = "receipt.type утга тодорхойлогдоогүй байна.";
  constexpr std::string_view k_type_other =
      "receipt.type утга буруу байна. Зөвшөөрөгдөх утга: B2C_RECEIPT, B2B_RECEIPT, B2C_INVOICE, "
      "B2B_INVOICE";
  constexpr std::string_view k_tax_null = "receipts.taxType утга тодорхойлогдоогүй байна.";
  constexpr std::string_view k_tax_other =
      "receipts.taxType утга буруу байна. Зөвшөөрөгдөх утга: VAT_ABLE, VAT_FREE, VAT_ZERO, "
      "NOT_VAT";
  constexpr std::string_view k_bar_code_null = "items.barCodeType утга тодорхойлогдоогүй байна.";
  constexpr std::string_view k_bar_code_other =
      "items.barCodeType утга буруу байна. Зөвшөөрөгдөх утга: UNDEFINED, GS1, ISBN";
  constexpr std::string_view k_status_null = "payment.status утга тодорхойлогдоогүй байна.";
  constexpr std::string_view k_status_other =
      "payment.status утга буруу байна. Зөвшөөрөгдөх утга: PAY, PAID, REVERSED, ERROR";

  // These helpers put the value into the document unquoted, so the table can hold null, numbers
  // and objects as well as texts. Case and blanks count: "b2c_receipt" and " B2C_RECEIPT" are both
  // refused.
  const auto type = [](std::string_view v) { return R"({"type":)" + std::string(v) + "}"; };
  const auto tax = [](std::string_view v) {
    return R"({"receipts":[{"taxType":)" + std::string(v) + "}]}";
  };
  const auto bar_code = [](std::string_view v) {
    return R"({"receipts":[{"items":[{"barCodeType":)" + std::string(v) + "}]}]}";
  };
  const auto status = [](std::string_view v) {
    return R"({"payments":[{"status":)" + std::string(v) + "}]}";
  };
  const struct {
    std::string json;
    std::string_view message;
  } failures[] = {
      {type("null"), k_type_null},
      {type(R"("null")"), k_type_null},
      {type(R"("b2c_receipt")"), k_type_other},
      {type(R"("")"), k_type_other},
      {type("5"), k_type_other},
      {type("true"), k_type_other},
      {type(R"(" B2C_RECEIPT")"), k_type_other},
      {tax("null"), k_tax_null},
      {tax(R"("VAT\u005fABLE")"), k_tax_other},  // compared without unescaping
      {tax(R"("vat_able")"), k_tax_other},
      {bar_code("null"), k_bar_code_null},
      {bar_code(R"("gs1")"), k_bar_code_other},
      {bar_code("{}"), k_bar_code_other},
      {status(R"("null")"), k_status_null},
      {status(R"("Paid")"), k_status_other},
  };
  for (const auto& f : failures) {
    const JsonError error = ParseError(f.json);
    EXPECT_EQ(error.kind, JsonError::Kind::kOther) << f.json;
    EXPECT_EQ(error.Text(), f.message) << f.json;
  }

  const Receipt receipt = Parse(type(R"("B2C_INVOICE")"));
  EXPECT_EQ(receipt.type, ReceiptType::kB2cInvoice);
  EXPECT_EQ(Parse(tax(R"("VAT_ZERO")")).receipts[0].taxType, TaxType::kVatZero);
  EXPECT_EQ(Parse(bar_code(R"("ISBN")")).receipts[0].items[0].barCodeType, BarCodeType::kIsbn);
  EXPECT_EQ(Parse(status(R"("REVERSED")")).payments[0].status, PaymentStatus::kReversed);
  // Every quote at either end goes, as the raw text of a doubly quoted value would have them.
  EXPECT_EQ(ReadTaxType(R"(""VAT_FREE"")"), TaxType::kVatFree);
  // The names that ToString gives must be accepted by the reader. An unset type is not in this
  // list, since it is written as "" and that text is refused.
  for (auto t : {ReceiptType::kB2cReceipt, ReceiptType::kB2bReceipt, ReceiptType::kB2cInvoice,
                 ReceiptType::kB2bInvoice}) {
    EXPECT_EQ(ReadReceiptType(ToString(t)), t);
  }
}

// The field path joins declared names only. List positions are left out, so a bad name in the
// first item is receipts.items.name, and so are map keys: the "s" under exchangeData does not
// show. An error at the root has an empty path.
TEST(ReceiptJsonTest, WrongJsonTypesNameTheFieldPath) {
  const struct {
    const char* json;
    const char* field;
    // The expected type is that of the value which failed: an object in place of the list reports
    // []SubReceipt, but a number inside the list reports SubReceipt.
    const char* expected;
    const char* got;
  } cases[] = {
      {R"({"posId":"7"})", "posId", "int64", "string"},
      {R"({"easy":"true"})", "easy", "bool", "string"},
      {R"({"id":12})", "id", "string", "number"},
      {R"({"receipts":{}})", "receipts", "[]SubReceipt", "object"},
      {R"({"receipts":[5]})", "receipts", "SubReceipt", "number"},
      {R"({"receipts":[{"items":[{"name":5}]}]})", "receipts.items.name", "string", "number"},
      {R"({"receipts":[{"bankId":-1}]})", "receipts.bankId", "uint64", "number -1"},
      {R"({"receipts":[{"data":[1]}]})", "receipts.data", "object", "array"},
      {R"({"payments":[{"data":"x"}]})", "payments.data", "object", "string"},
      {R"({"exchangeData":{"s":{"headers":{"h":"v"}}}})", "exchangeData.headers", "[]string",
       "string"},
      {R"([])", "", "Receipt", "array"},
  };
  for (const auto& c : cases) {
    const JsonError error = ParseError(c.json);
    EXPECT_EQ(error.kind, JsonError::Kind::kType) << c.json;
    EXPECT_EQ(error.field, c.field) << c.json;
    EXPECT_EQ(error.expected, c.expected) << c.json;
    EXPECT_EQ(error.got, c.got) << c.json;
  }
  // The binding reports a type error with its offset, and other failures with their own text.
  EXPECT_EQ(web::BindErrorText(ParseError(R"({"posId":"7"})")),
            "code=400, message=Unmarshal type error: expected=int64, got=string, field=posId, "
            "offset=12, internal=cannot unmarshal string into field posId of type int64");
  // A date failure has no field or offset, so the same text stands as message and as internal. In
  // the type error above, offset 12 counts the bytes of {"posId":"7"} up to and including the
  // closing quote of the value.
  EXPECT_EQ(web::BindErrorText(ParseError(R"({"date":"2024-03-05T14:07:09"})")),
            "code=400, message=parsing time \"2024-03-05T14:07:09\" as \"YYYY-MM-DD hh:mm:ss\": "
            "cannot parse, internal=parsing time \"2024-03-05T14:07:09\" as \"YYYY-MM-DD "
            "hh:mm:ss\": cannot parse");
}

TEST(ReceiptJsonTest, DatesUseTheirFixedForms) {
  // An empty date is refused, although null gives the default date and an empty reportMonth is
  // taken as not given.
  EXPECT_EQ(ParseError(R"({"date":""})").kind, JsonError::Kind::kOther);
  EXPECT_EQ(ParseError(R"({"reportMonth":"2024-02-30"})").kind, JsonError::Kind::kOther);
  // 2024 is a leap year, so 29 February passes where the 30th was refused. The half second is
  // accepted on reading and dropped on writing.
  const Receipt receipt = Parse(R"({"date":"2024-03-05 14:07:09.5","reportMonth":"2024-02-29"})");
  const std::string out = ReceiptToJson(receipt);
  EXPECT_NE(out.find(R"("date":"2024-03-05 14:07:09")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("reportMonth":"2024-02-29")"), std::string::npos) << out;
}

TEST(ReceiptJsonTest, DataObjectsAreWrittenWithSortedKeysAndShortestNumbers) {
  const Receipt receipt = Parse(R"({"receipts":[{"items":[{"data":{"b":1.50,"a":[true,null]}}]}],)"
                                R"("data":{"z":{"y":1.0,"B":"<&>","a":1e-7},"A":10.50}})");
  const std::string out = ReceiptToJson(receipt);
  EXPECT_NE(out.find(R"("data":{"a":[true,null],"b":1.5})"), std::string::npos) << out;
  // Keys are sorted at each level with capitals first, so "B" comes before "a". Numbers lose
  // needless zeros (10.50 becomes 10.5, 1.0 becomes 1), but 1e-7 keeps its exponent, whereas the
  // receipt's own decimals are written plain, as 1E-3 is in 0.001.
  EXPECT_NE(out.find(R"("data":{"A":10.5,"z":{"B":"\u003c\u0026\u003e","a":1e-7,"y":1}})"),
            std::string::npos)
      << out;
}

TEST(ReceiptJsonTest, SubReceiptDataAccessors) {
  const Receipt receipt = Parse(
      R"({"receipts":[{"data":{"receiptId":"r-1","empty":"","n":null,"num":5,)"
      R"("location":[null,{"Latitude":"47.918000","licenseNo":[1,2],"registrationCode":9}]}},)"
      R"({"data":{"location":{"latitude":"1"}}},{"data":{"location":null}},{"data":{}},)"
      R"({"data":{"location":[{"latitude":47.9}]}},{"data":null}]})");
  ASSERT_EQ(receipt.receipts.size(), 6u);
  const ReceiptData& data = *receipt.receipts[0].data;
  EXPECT_EQ(data.GetString("receiptId"), "r-1");
  // GetString gives nothing for an empty text, just as for a number or a null. HasNonNil is the
  // call that tells these apart: it is true for the empty text and for the number, and false for
  // null and for a missing key.
  EXPECT_EQ(data.GetString("empty"), std::nullopt);
  EXPECT_EQ(data.GetString("num"), std::nullopt);
  // Keys of the data object are matched exactly, unlike the receipt's own fields. Inside a
  // location the case is ignored again: "Latitude" fills latitude below.
  EXPECT_EQ(data.GetString("RECEIPTID"), std::nullopt);
  EXPECT_TRUE(data.HasNonNil("num"));
  EXPECT_TRUE(data.HasNonNil("empty"));
  EXPECT_FALSE(data.HasNonNil("n"));
  EXPECT_FALSE(data.HasNonNil("missing"));

  auto locations = data.GetLocations();
  ASSERT_TRUE(locations.has_value()) << locations.error().message;
  ASSERT_EQ(locations->size(), 2u);
  // A null entry keeps its place in the list as an empty optional, so positions still match the
  // input and a caller must check each entry before using it.
  EXPECT_FALSE((*locations)[0].has_value());
  const LocationInfo& location = *(*locations)[1];
  EXPECT_EQ(location.latitude, "47.918000");
  EXPECT_FALSE(location.longitude.has_value());
  EXPECT_EQ(location.registrationCode, 9);
  EXPECT_EQ(location.licenseNo, (std::vector<int64_t>{1, 2}));

  EXPECT_FALSE(receipt.receipts[1].data->GetLocations().has_value());  // an object, not a list
  // A location that is null or missing gives an empty list and no error; only a value of the wrong
  // shape, as in the cases on either side, makes the call fail.
  EXPECT_TRUE(receipt.receipts[2].data->GetLocations()->empty());
  EXPECT_TRUE(receipt.receipts[3].data->GetLocations()->empty());
  EXPECT_FALSE(receipt.receipts[4].data->GetLocations().has_value());  // a number, not a text
  EXPECT_FALSE(receipt.receipts[5].data.has_value());
}

TEST(ReceiptJsonTest, XmlAndFormBodiesBindTheSameFields) {
  auto xml = web::XmlToNode(
      "<receipt><type>B2C_RECEIPT</type><totalAmount>12.50</totalAmount><easy>true</easy>"
      "<receipts><taxType>VAT_FREE</taxType><items><name>a</name></items>"
      "<items><name>b</name></items></receipts><payments/></receipt>");
  ASSERT_TRUE(xml.has_value());
  Receipt receipt;
  // Everything in XML is text, so the reader accepts "true" for easy here, although the same
  // quoted value in JSON is a type error.
  ASSERT_TRUE(ReadReceipt(*xml, receipt).has_value());
  EXPECT_EQ(receipt.type, ReceiptType::kB2cReceipt);
  EXPECT_EQ(receipt.totalAmount.ToString(), "12.5");
  EXPECT_TRUE(receipt.easy);
  ASSERT_EQ(receipt.receipts.size(), 1u);  // one element, not wrapped in an array
  EXPECT_EQ(receipt.receipts[0].taxType, TaxType::kVatFree);
  EXPECT_EQ(receipt.receipts[0].items.size(), 2u);
  // An empty element counts as given, so payments is not null, as it would be if the element were
  // absent.
  EXPECT_FALSE(receipt.payments.IsNull());

  auto form = web::UrlEncodedFormToNode("type=B2B_RECEIPT&posId=12&customerTin=");
  ASSERT_TRUE(form.has_value());
  Receipt from_form;
  ASSERT_TRUE(ReadReceipt(*form, from_form).has_value());
  EXPECT_EQ(from_form.type, ReceiptType::kB2bReceipt);
  // Form values are texts too, and "12" is read as a number, while JSON refuses a quoted posId.
  EXPECT_EQ(from_form.posId, 12);
  // A key with nothing after the equals sign is a given, empty value, the same as "customerTin":""
  // in JSON.
  EXPECT_EQ(from_form.customerTin, "");
}

TEST(ReceiptJsonTest, ReadingOntoADocumentKeepsWhatIsNotGiven) {
  Receipt receipt = Parse(R"({"id":"a","status":"PAYMENT","payments":[]})");
  auto document = ParseJson(R"({"status":"ERROR"})");
  ASSERT_TRUE(document.has_value());
  // ReadReceipt does not clear its target first. Only status occurs in the second document, so id
  // and the empty payments list survive from the first; a caller that wants a clean result must
  // pass a fresh Receipt.
  ASSERT_TRUE(ReadReceipt(document->Root(), receipt).has_value());
  EXPECT_EQ(receipt.id, "a");
  EXPECT_EQ(receipt.status, "ERROR");
  EXPECT_FALSE(receipt.payments.IsNull());
}

TEST(ReceiptJsonTest, ReceiptReturnReadsAndWritesIdAndDate) {
  // The capital "ID" and the extra key show that this reader follows the same rules as the
  // receipt's: case is ignored in keys and unknown ones are skipped.
  auto document = ParseJson(R"({"ID":"000000038001234560101202400000001",)"
                            R"("date":"2024-03-05 14:07:09","other":1})");
  ASSERT_TRUE(document.has_value());
  ReceiptReturn receipt_return;
  ASSERT_TRUE(ReadReceiptReturn(document->Root(), receipt_return).has_value());
  EXPECT_EQ(ReceiptReturnToJson(receipt_return),
            R"({"id":"000000038001234560101202400000001","date":"2024-03-05 14:07:09"})");
  // Both fields are written even when unset, the date as the first day of year 1.
  EXPECT_EQ(ReceiptReturnToJson(ReceiptReturn()), R"({"id":"","date":"0001-01-01 00:00:00"})");
}

TEST(ReceiptJsonTest, PaymentLineOnItsOwn) {
  constexpr std::string_view k_payment =
      R"({"code":"PAYMENT_CARD","exchangeCode":"BANK","paidAmount":112.5,"status":"PAID",)"
      R"("data":{"easy":true,"rrn":"0042"}})";
  auto document = ParseJson(k_payment);
  ASSERT_TRUE(document.has_value());
  Payment payment;
  ASSERT_TRUE(ReadPayment(document->Root(), payment).has_value());
  // The text above repeats the payment inside kFullReceipt, so the two samples must be changed
  // together. The comparison shows that a payment read alone equals one read as part of a receipt.
  EXPECT_EQ(payment, Parse(kFullReceipt).payments.at(0));
  JsonWriter writer;
  WritePayment(writer, payment);
  EXPECT_EQ(writer.Take(), k_payment);
}

TEST(ReceiptJsonTest, PrettyAnswersIndentTheSameDocument) {
  JsonWriter writer(true);
  WriteReceipt(writer, Parse(kFullReceipt));
  const std::string pretty = writer.Take();
  EXPECT_NE(pretty.find("\n  \"receipts\": [\n    {\n      \"id\": \"sub-1\","), std::string::npos)
      << pretty;
  // The search above looks at the indentation in one place only. Reading the pretty text back and
  // writing it compactly checks that the remaining content is unchanged.
  EXPECT_EQ(ReceiptToJson(Parse(pretty)), kFullReceipt);
}

// An enumeration that was never given is written as "", which the reader refuses like any
// other unknown name.
TEST(ReceiptJsonTest, UnsetEnumerationIsWrittenEmptyAndNotReadBack) {
  Receipt receipt = Parse(kFullReceipt);
  receipt.payments[0].status = PaymentStatus::kUnset;
  const std::string json = ReceiptToJson(receipt);
  // The receipt's own status is "SUCCESS", so this empty status can only come from the payment
  // line.
  EXPECT_NE(json.find(R"("status":"",)"), std::string::npos);
  EXPECT_EQ(ParseError(json).Text(),
            "payment.status утга буруу байна. Зөвшөөрөгдөх утга: PAY, PAID, REVERSED, ERROR");
}

}  // namespace
}  // namespace kvitra
