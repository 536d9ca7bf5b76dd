// The checks after the exchange services, in their order: district code, bank accounts, report
// month, invoice references, locations, payments and card payments that ask for immediate
// sending.
#include <gtest/gtest.h>

#include "receipt/validator_env.h"

namespace kvitra::receipt {
namespace {

using testing::MessageOf;
using testing::NoonUtc;
using testing::RuleCase;
using testing::Sale;
using testing::SubData;

class PaymentRulesTest : public testing::ValidatorTest {
 protected:
  // Goes through the combined check rather than the single rules, because the order in which
  // faults are reported is tested too. A case must therefore be valid for every rule that runs
  // before the one it aims at.
  Status Check(Receipt& r) {
    MerchantLookup lookup = validator_->NewLookup();
    return validator_->validateAfterExchange(r, lookup);
  }
};

// The payments are cleared because an invoice may not carry a paid amount; a case that needs
// payments adds them after this call.
void B2bInvoice(Receipt& r) {
  r.type = ReceiptType::kB2bInvoice;
  r.customerTin = "98765432101";
  r.payments.clear();
}

// Despite its name it builds a payment of whatever status is given. The amount must be valid
// decimal text, as the parsed result is dereferenced unchecked.
Payment Paid(std::string code, std::string_view amount, PaymentStatus status) {
  Payment p;
  p.code = std::move(code);
  p.paidAmount = *Decimal::Parse(amount);
  p.status = status;
  return p;
}

// The default amount equals the sale's total of 112, so a single card payment passes the sum check
// and only its data can fail.
Payment Card(std::string_view data, std::string_view amount = "112") {
  Payment p = Paid("PAYMENT_CARD", amount, PaymentStatus::kPaid);
  p.data = testing::Data(data);
  return p;
}

// Holds every entry the card checks read, all valid, with easy set to true. CardWith relies on the
// layout: no spaces around the colons, and no comma or closing brace inside a value.
constexpr std::string_view kCardData =
    R"({"easy":true,"terminalID":"T-1","maskedCardNumber":"4000****0002","bankCode":"05",)"
    R"("rrn":"123456"})";

// The card data with one entry replaced (or removed when `value` is empty).
std::string CardWith(std::string_view key, std::string_view value) {
  // Edits the text instead of parsed JSON, so a case can put in a value of the wrong type. The key
  // must be one of those in kCardData, since a failed search is not handled.
  std::string data(kCardData);
  const size_t at = data.find("\"" + std::string(key) + "\":");
  // The entry ends at the first comma or closing brace after its colon.
  const size_t end = data.find_first_of(",}", data.find(':', at));
  if (value.empty()) {
    // Takes the comma after the entry with it, as when bankCode is removed from the middle.
    data.erase(at, end - at + (data[end] == ',' ? 1 : 0));
    // Removing the last entry, rrn, leaves the comma before it in front of the closing brace,
    // which would not be valid JSON, so that comma goes too.
    if (data[data.size() - 2] == ',') data.erase(data.size() - 2, 1);
  } else {
    // The value is put in as it stands, so text needs its own quotes: 5 becomes a number and "0a"
    // in quotes a string.
    data.replace(at, end - at, "\"" + std::string(key) + "\":" + std::string(value));
  }
  return data;
}

TEST_F(PaymentRulesTest, AfterExchangeChecks) {
  clock_.Set(NoonUtc(2027, 1, 15));  // January: the month before is December of the year before
  const std::string address = central_.BaseUrl() + "api/info/check/getBranchInfo";
  // Moves the receipt to the given type and adds a buyer for the business types. A consumer
  // receipt keeps its type and gets no buyer.
  auto report_month = [](ReceiptType type, TimePoint month) {
    return [type, month](Receipt& r) {
      if (type != ReceiptType::kB2cReceipt) {
        r.type = type;
        r.customerTin = "98765432101";
      }
      r.reportMonth = JsonDateOnly::FromTimePoint(month);
    };
  };
  auto invoice_id = [](std::string id) {
    return [id](Receipt& r) { r.receipts[0].invoiceId = id; };
  };
  // Replaces the sale's payments by cash lines of the given amounts and statuses; an empty list
  // leaves the receipt unpaid.
  auto payments = [](std::vector<std::pair<std::string, PaymentStatus>> lines) {
    return [lines](Receipt& r) {
      r.payments.clear();
      for (const auto& [amount, status] : lines) {
        r.payments.push_back(Paid("CASH", amount, status));
      }
    };
  };
  // The card becomes the only payment, so its 112 still meets the total.
  auto card = [](std::string data) { return [data](Receipt& r) { r.payments = {Card(data)}; }; };
  const std::string paid_sum =
      "totalAmount талбарын утга payment.paidAmount талбаруудын нийлбэрээс зөрүүтэй байна.";
  const std::string invoice_paid =
      "Баримтын type талбарын утга нь B2C_INVOICE, B2B_INVOICE бол payments талбарт утга "
      "дамжуулахгүй.";
  // Only amounts with status kPaid are added up: 60 paid and 52 still paying make 60, not 112.
  // Amounts compare as numbers, so 112.00 equals 112. The report month is compared with its year,
  // so December 2025 fails where December 2026 passes, and on a consumer receipt even the right
  // month is refused. "д 3401" has a valid format but is compared whole with the district table,
  // so it fails there. A bank code may be missing or a number, while rrn must be given.
  const std::vector<RuleCase> cases = {
      {"valid sale", [](Receipt&) {}, ""},
      {"no district", [](Receipt& r) { r.districtCode = ""; },
       "receipt.districtCode талбарын утга хоосон байна."},
      {"district of 5 digits", [](Receipt& r) { r.districtCode = "34011"; },
       "receipt.districtCode талбарын утга буруу байна. /Шалгасан нөхцөл: [0-9]{4}/"},
      {"district not in the table", [](Receipt& r) { r.districtCode = "3402"; },
       "receipt.districtCode талбарын утга нэгдсэн системийн өгөгдөлтэй таарсангүй. Шалгах "
       "хаяг: " +
           address},
      {"district with a word around it", [](Receipt& r) { r.districtCode = "д 3401"; },
       "receipt.districtCode талбарын утга нэгдсэн системийн өгөгдөлтэй таарсангүй. Шалгах "
       "хаяг: " +
           address},
      {"bank account on a receipt", [](Receipt& r) { r.receipts[0].bankAccountNo = "500"; },
       "Баримтын type талбарын утга нь B2C_INVOICE эсвэл B2B_INVOICE үед bankAccountNo талбарт "
       "утга дамжуулах боломжтой."},
      {"bank account on an invoice",
       [](Receipt& r) {
         // The same account number is refused on the plain receipt in the case before, so the
         // invoice type alone makes the difference.
         B2bInvoice(r);
         r.receipts[0].bankAccountNo = "500";
       },
       ""},
      {"December on a B2B receipt in January",
       report_month(ReceiptType::kB2bReceipt, NoonUtc(2026, 12, 15)), ""},
      {"this January on a B2B receipt",
       report_month(ReceiptType::kB2bReceipt, NoonUtc(2027, 1, 15)),
       "reportMonth талбарын утга нь өмнөх сарын огноо биш байна."},
      {"December a year too early", report_month(ReceiptType::kB2bInvoice, NoonUtc(2025, 12, 1)),
       "reportMonth талбарын утга нь өмнөх сарын огноо биш байна."},
      {"any month on a B2C receipt", report_month(ReceiptType::kB2cReceipt, NoonUtc(2026, 12, 1)),
       "B2C_RECEIPT нөхөж хэвлэх боломжгүй"},
      {"invoice id of 33", invoice_id(std::string(33, '1')), ""},
      {"empty invoice id", invoice_id(""), ""},
      {"invoice id of 32", invoice_id(std::string(32, '1')),
       "receipts.invoiceId талбарын утга нь 33 оронтой тоо бүхий тэмдэгт мөр байх ёстой."},
      {"unknown payment code", [](Receipt& r) { r.payments[0].code = "cash"; },
       "payment.code талбарын утга буруу байна. Зөвшөөрөгдөх утга: CASH, PAYMENT_CARD"},
      {"payment without status", [](Receipt& r) { r.payments[0].status = PaymentStatus::kUnset; },
       "payment.status талбарын утга хоосон байна."},
      {"60 paid and 52 still paying",
       payments({{"60", PaymentStatus::kPaid}, {"52", PaymentStatus::kPay}}), paid_sum},
      {"60 and 52 paid", payments({{"60", PaymentStatus::kPaid}, {"52", PaymentStatus::kPaid}}),
       ""},
      {"112.00 paid", payments({{"112.00", PaymentStatus::kPaid}}), ""},
      {"nothing paid", payments({}), paid_sum},
      {"invoice with 0 paid",
       [&](Receipt& r) {
         // The reversed 5 is not counted as paid, so the sum stays 0 and the invoice passes
         // although it has payment lines.
         B2bInvoice(r);
         payments({{"0", PaymentStatus::kPaid}, {"5", PaymentStatus::kReversed}})(r);
       },
       ""},
      {"invoice with 0.01 paid",
       [&](Receipt& r) {
         // The smallest amount above zero is enough to refuse the invoice.
         B2bInvoice(r);
         payments({{"0.01", PaymentStatus::kPaid}})(r);
       },
       invoice_paid},
      {"card", card(std::string(kCardData)), ""},
      {"card without bank code", card(CardWith("bankCode", "")), ""},
      {"card with a numeric bank code", card(CardWith("bankCode", "5")), ""},
      {"card with bank code of a letter", card(CardWith("bankCode", R"("0a")")),
       "payment.data 'bankCode' талбарын утга буруу байна. Зөвшөөрөгдөх утга: 2 цифр."},
      {"card with a spaced card number", card(CardWith("maskedCardNumber", R"("4000 0002")")),
       "payment.data 'maskedCardNumber' талбарын утга буруу байна. өвшөөрөгдөх утга: урт нь "
       "20-аас ихгүй."},
      {"card with a card number of 21",
       card(CardWith("maskedCardNumber", R"("123456789012345678901")")),
       "payment.data 'maskedCardNumber' талбарын утга буруу байна. өвшөөрөгдөх утга: урт нь "
       "20-аас ихгүй."},
      {"card with a terminal of 101",
       card(CardWith("terminalID", "\"" + std::string(101, 't') + "\"")),
       "payment.data 'terminalID' талбарын утга буруу байна. Зөвшөөрөгдөх утга: урт нь 100-аас "
       "ихгүй."},
      {"card with a numeric terminal", card(CardWith("terminalID", "12")),
       "payment.data 'terminalID' талбарын утга буруу байна. Зөвшөөрөгдөх утга: урт нь 100-аас "
       "ихгүй."},
      {"card without rrn", card(CardWith("rrn", "")),
       "payment.data 'rrn' талбарын утга буруу байна. Зөвшөөрөгдөх утга: урт нь 100-аас ихгүй."},
      {"card with easy as text", card(CardWith("easy", R"("true")")), ""},
      {"card asking easy twice",
       [](Receipt& r) {
         // The amounts add up to 112, so the sum check passes and the second easy card is the only
         // fault.
         r.payments = {Card(kCardData, "100"), Card(kCardData, "12")};
       },
       "payment.data 'easy' талбарын утга зөвхөн нэг нь true байх ёстой, бусад нь бүгд false "
       "байх ёстой."},
      {"two faults: the district before the payment",
       [](Receipt& r) {
         // The payment fault is added only to show the order: the district is checked first and
         // its message is the one returned.
         r.districtCode = "";
         r.payments[0].code = "cash";
       },
       "receipt.districtCode талбарын утга хоосон байна."},
  };
  ExpectCases(cases, [&](Receipt& r) { return Check(r); });
}

// Besides checking, the validation sets the receipt's easy flag from the card data. Only the JSON
// value true sets it; the text "true" passes without doing so.
TEST_F(PaymentRulesTest, AcceptedCardPaymentAsksForImmediateSending) {
  struct Case {
    std::string name;
    ReceiptType type;
    std::string data;
    bool easy;
  };
  const std::vector<Case> cases = {
      {"consumer receipt", ReceiptType::kB2cReceipt, std::string(kCardData), true},
      {"easy as text", ReceiptType::kB2cReceipt, CardWith("easy", R"("true")"), false},
      {"easy false", ReceiptType::kB2cReceipt, CardWith("easy", "false"), false},
      // Business receipts are not looked at, so a bad card number passes too.
      {"business receipt", ReceiptType::kB2bReceipt, CardWith("maskedCardNumber", "1"), false},
  };
  for (const Case& c : cases) {
    Receipt r = Sale();
    r.type = c.type;
    // Gives the business receipt a buyer, which its type calls for.
    if (c.type == ReceiptType::kB2bReceipt) r.customerTin = "98765432101";
    r.payments = {Card(c.data)};
    EXPECT_EQ(MessageOf(Check(r)), "") << c.name;
    EXPECT_EQ(r.easy, c.easy) << c.name;
  }
}

TEST_F(PaymentRulesTest, Locations) {
  // Puts the raw JSON into sub-receipt i, adding copies of the first until it exists, so index 1
  // gives a receipt with two.
  auto at = [](size_t i, std::string location) {
    return [i, location](Receipt& r) {
      while (r.receipts.size() <= i) r.receipts.push_back(r.receipts[0]);
      r.receipts[i].data = SubData(R"({"location":)" + location + "}");
    };
  };
  // The extra text must begin with a comma, because it follows the address inside the same object.
  // The address is valid, so only the coordinates can fail.
  auto gps = [&](std::string extra) {
    return at(0, R"([{"locationType":"GPS","ipAddress":"192.168.1.1")" + extra + "}]");
  };
  const std::string latitude = "GPS: receipt [0].location.latitude талбарын утга буруу байна.";
  const std::string longitude = "GPS: receipt [0].location.longitude талбарын утга буруу байна.";
  const std::string ip = "GPS: receipt [0].location.ipAddress талбарын утга буруу байна.";
  // Coordinates need six digits after the point, no leading zero and a value in range: -90 and
  // -180 pass, 91 and 181 do not. Messages start with the location type, which is empty when none
  // is given. The address is checked for GPS but not for WIFI, while coordinates are checked for
  // OTHER too. A null entry is skipped, and a registrationCode of 0 counts as given.
  const std::vector<RuleCase> cases = {
      {"no location", at(0, "null"), ""},
      {"GPS", gps(R"(,"latitude":"47.918873","longitude":"106.917701")"), ""},
      {"latitude of 5 digits", gps(R"(,"latitude":"47.91887")"), latitude},
      {"latitude 91", gps(R"(,"latitude":"91.000000")"), latitude},
      {"latitude 047", gps(R"(,"latitude":"047.918873")"), latitude},
      {"latitude -90", gps(R"(,"latitude":"-90.000000")"), ""},
      {"latitude with a new line", gps(R"(,"latitude":"47.918873\n")"), latitude},
      {"longitude -180", gps(R"(,"longitude":"-180.000000")"), ""},
      {"longitude +7", gps(R"(,"longitude":"+7.000000")"), ""},
      {"longitude 181", gps(R"(,"longitude":"181.000000")"), longitude},
      {"GPS without address", at(0, R"([{"locationType":"GPS"}])"),
       "GPS: receipt [0].location.ipAddress талбарын утга хоосон байна."},
      {"address with a leading zero",
       at(0, R"([{"locationType":"GPS","ipAddress":"192.168.001.1"}])"), ip},
      {"IPv6 loopback", at(0, R"([{"locationType":"GPS","ipAddress":"::1"}])"), ""},
      {"IPv6 with a zone", at(0, R"([{"locationType":"GPS","ipAddress":"fe80::1%eth0"}])"), ""},
      {"a name for an address", at(0, R"([{"locationType":"GPS","ipAddress":"localhost"}])"), ip},
      {"LICENSE", at(0, R"([{"locationType":"LICENSE","licenseNo":[1],"registrationCode":0}])"),
       ""},
      {"LICENSE without numbers", at(0, R"([{"locationType":"LICENSE","licenseNo":[]}])"),
       "LICENSE: receipt [0].location.licenseNo талбарын утга хоосон байна."},
      {"LICENSE without registration", at(0, R"([{"locationType":"LICENSE","licenseNo":[1]}])"),
       "LICENSE: receipt [0].location.registrationCode талбарын утга хоосон байна."},
      {"no type, accuracy of 256",
       at(0, R"([null,{"accuracy":")" + std::string(256, 'a') + R"("}])"),
       ": receipt [0].location.accuracy талбарын утга 255 тэмдэгтээс их байна."},
      {"other type, accuracy of 255, bad address",
       at(0, R"([{"locationType":"WIFI","ipAddress":"x","accuracy":")" + std::string(255, 'a') +
                 R"("}])"),
       ""},
      {"the second sub-receipt", at(1, R"([{"locationType":"OTHER","latitude":"1"}])"),
       "OTHER: receipt [1].location.latitude талбарын утга буруу байна."},
      {"not a list", at(1, R"({"locationType":"GPS"})"),
       "receipt [1].location талбарын утга буруу байна."},
      {"a number for a text", at(0, R"([{"latitude":47.918873}])"),
       "receipt [0].location талбарын утга буруу байна."},
  };
  // Calls the location rule alone, so the copied sub-receipts need not match the payments.
  ExpectCases(cases, [&](Receipt& r) { return validator_->validateLocation(r); });
}

TEST_F(PaymentRulesTest, DistrictMessageNamesThePublicAddress) {
  Receipt r = Sale();
  r.districtCode = "3402";
  const std::string prefix =
      "receipt.districtCode талбарын утга нэгдсэн системийн өгөгдөлтэй таарсангүй. Шалгах хаяг: ";
  // The two addresses differ, so the message shows which one was used: publicApiUrl, not veskoUrl.
  const std::string ini =
      dir_.Write("public.ini",
                 "[General]\nveskoUrl=https://vesko.example/\npublicApiUrl=https://public.example/"
                 "\nworkDir=" +
                     dir_.str() + "\n[db]\ndriver=QSQLITE\nname=kvitra.db\n");
  EXPECT_EQ(MessageOf(MakeValidator(SettingsSource::ForFile(ini))->validateDistrictCode(r)),
            prefix + "https://public.example/api/info/check/getBranchInfo");
}

TEST_F(PaymentRulesTest, WithoutPaymentTypesEveryPaymentFails) {
  // Removes the list itself, so no code is allowed and even the untouched sale's payment is
  // refused.
  config_->GetConfig().With([](Config& c) { c.PaymentTypes.reset(); });
  Receipt r = Sale();
  // The message ends after the colon because there are no allowed codes to list.
  EXPECT_EQ(MessageOf(validator_->validatePayments(r)),
            "payment.code талбарын утга буруу байна. Зөвшөөрөгдөх утга: ");
}

}  // namespace
}  // namespace kvitra::receipt
