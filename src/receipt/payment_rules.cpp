// Payments, report month and locations, with the other checks made only after the exchange
// services: the district code against the district table, bank accounts and invoice references
// of sub-receipts.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <string>
#include <vector>

#include "config/reference_data.h"
#include "core/log.h"
#include "receipt/fault_paths.h"
#include "receipt/receipt_kinds.h"
#include "receipt/validation.h"

namespace kvitra::receipt {
namespace {

// Checks the money and place data of a receipt, stopping at the first mismatch with its code and
// JSON path. validatePayments judges each payment's code and status, adds up the paid ones and,
// for a receipt that is no invoice and whose sum equals totalAmount, goes on to
// validatePaymentCard. That last step may set receipt.easy, which ReceiptPipeline reads after
// storing to choose how the receipt is sent. Database and settings errors are returned as
// failures, not refusals, because they say nothing about the receipt itself.
constexpr size_t kInvoiceIdBytes = 33;
constexpr size_t kMaxAccuracyBytes = 255;
constexpr std::string_view kCardPaymentCode = "PAYMENT_CARD";

// Where the till can look up the valid district codes: the public address, else veskoUrl.
std::string AddressOfBranchInfo(const GeneralSettings& general) {
  const std::string& base = general.PublicApiUrl.empty() ? general.VeskoUrl : general.PublicApiUrl;
  return base + std::string(kBranchInfoPath);
}

// A textual IPv4 address (no leading zeros) or IPv6 address, the latter optionally with a
// zone after "%".
bool IsIpAddress(std::string_view text) {
  // Only IPv6 may carry a zone, so a "%" rules out IPv4 at once. The zone must not be empty: in
  // "fe80::1%" the sign is at 7 and the size is 8, so 8 < 8 fails, while "fe80::1%eth0" goes on to
  // the parser without its zone.
  if (const size_t zone = text.find('%'); zone != std::string_view::npos) {
    return zone + 1 < text.size() && boost::urls::parse_ipv6_address(text.substr(0, zone));
  }
  return boost::urls::parse_ipv4_address(text) || boost::urls::parse_ipv6_address(text);
}

// Used in message texts only, while the error path comes from SubReceiptPath. The index counts
// from zero: the third sub-receipt reads "receipt [2].location".
std::string LocationAt(size_t i) { return "receipt [" + std::to_string(i) + "].location"; }

// The location type decides which fields are required: an address for GPS, licence data for
// LICENSE, nothing for another or absent type. The accuracy and coordinate checks after that apply
// to every type, but only to fields that are present. `i` is the sub-receipt's index and `k` the
// record's index within it; both go into the error path.
Status CheckLocationRecord(const LocationInfo& location, size_t i, size_t k) {
  auto at = [&](std::string_view field) {
    return SubReceiptPath(i, "data/location/" + std::to_string(k) + "/" + std::string(field));
  };
  // Both patterns take an optional sign and exactly six decimals: "47.918873" passes, "47.91887"
  // does not.
  static const RE2 k_latitude(R"([-+]?([1-8]?\d|90)\.\d{6})");
  static const RE2 k_longitude(R"([-+]?((1[0-7]\d|[1-9]?\d)|180)\.\d{6})");
  // An absent type becomes an empty text, so it matches neither branch and can still be put in
  // front of the messages below.
  const std::string type = location.locationType.value_or("");
  if (type == "GPS") {
    if (!location.ipAddress || location.ipAddress->empty())
      return Refuse("LOCATION_IP_ADDRESS_MISSING", at("ipAddress"),
                    "GPS: " + LocationAt(i) + ".ipAddress талбарын утга хоосон байна.");
    if (!IsIpAddress(*location.ipAddress))
      return Refuse("LOCATION_IP_ADDRESS_INVALID", at("ipAddress"),
                    "GPS: " + LocationAt(i) + ".ipAddress талбарын утга буруу байна.");
  } else if (type == "LICENSE") {
    if (!location.licenseNo || location.licenseNo->empty())
      return Refuse("LOCATION_LICENSE_NO_MISSING", at("licenseNo"),
                    "LICENSE: " + LocationAt(i) + ".licenseNo талбарын утга хоосон байна.");
    if (!location.registrationCode)
      return Refuse("LOCATION_REGISTRATION_CODE_MISSING", at("registrationCode"),
                    "LICENSE: " + LocationAt(i) + ".registrationCode талбарын утга хоосон байна.");
  }
  // The limit counts bytes and is inclusive: 255 pass, 256 are refused.
  if (location.accuracy && location.accuracy->size() > kMaxAccuracyBytes)
    return Refuse("LOCATION_ACCURACY_TOO_LONG", at("accuracy"),
                  type + ": " + LocationAt(i) + ".accuracy талбарын утга 255 тэмдэгтээс их байна.");
  // A coordinate that is present but empty is refused, since FullMatch needs the whole text to
  // fit; leaving the field out is accepted.
  if (location.latitude && !RE2::FullMatch(*location.latitude, k_latitude))
    return Refuse("LOCATION_LATITUDE_INVALID", at("latitude"),
                  type + ": " + LocationAt(i) + ".latitude талбарын утга буруу байна.");
  if (location.longitude && !RE2::FullMatch(*location.longitude, k_longitude))
    return Refuse("LOCATION_LONGITUDE_INVALID", at("longitude"),
                  type + ": " + LocationAt(i) + ".longitude талбарын утга буруу байна.");
  return {};
}

// A JSON string of 1 to `max_bytes` bytes without white space.
bool IsCardText(const JsonValue* value, size_t max_bytes) {
  // A null pointer stands for a key that is not in the payment's data, so the fields checked with
  // this function are mandatory.
  if (!value || !value->IsString()) return false;
  const std::string& text = value->AsString();
  return !text.empty() && text.size() <= max_bytes &&
         text.find_first_of(" \t\n\r\f") == std::string::npos;
}

// Absent, empty or not a string passes; a text must be two ASCII digits.
bool IsCardBankCode(const JsonValue* value) {
  if (!value || !value->IsString() || value->AsString().empty()) return true;
  const std::string& code = value->AsString();
  return code.size() == 2 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The cheap format checks come first, so an empty or malformed code costs no database query. The
// table then has the last word on the code.
Status ReceiptValidator::validateDistrictCode(const Receipt& receipt) {
  if (receipt.districtCode.empty()) {
    return Refuse("DISTRICT_CODE_MISSING", "/districtCode",
                  "receipt.districtCode талбарын утга хоосон байна.");
  }
  static const RE2 k_district_code(R"(\b[\d]{4}\b)");
  if (!RE2::PartialMatch(receipt.districtCode, k_district_code))
    return Refuse("DISTRICT_CODE_INVALID", "/districtCode",
                  "receipt.districtCode талбарын утга буруу байна. /Шалгасан нөхцөл: [0-9]{4}/");
  auto database = d_.database.GetDatabase();
  // A table that cannot be opened or read gives no verdict on the code, so the error goes back as
  // it is, without a refusal code of this check.
  if (!database) return Fail(database.error());
  auto rows =
      (*database)->Count<db::DistrictCodeEntity>(db::Where("\"code\" = ?", {receipt.districtCode}));
  if (!rows) return Fail(rows.error());
  // Exactly one row accepts the code; any other count leads to the refusal below.
  if (*rows == 1) return {};
  // Settings are needed only for the address in the refusal text. If they cannot be read, that
  // failure is returned in place of the refusal.
  auto settings = d_.settings.GetSettings();
  if (!settings) return Fail(settings.error());
  return Refuse(
      "DISTRICT_CODE_UNKNOWN", "/districtCode",
      "receipt.districtCode талбарын утга нэгдсэн системийн өгөгдөлтэй таарсангүй. Шалгах хаяг: " +
          AddressOfBranchInfo(settings->General));
}

// Invoices may carry bank accounts, so they pass unseen. For other types the first sub-receipt
// with a filled account ends the check, and its distance from the beginning gives the index for
// the path.
Status ReceiptValidator::ValidateBankAccounts(const Receipt& receipt) {
  if (IsInvoice(receipt.type)) return {};
  const auto first = std::find_if(receipt.receipts.begin(), receipt.receipts.end(),
                                  [](const SubReceipt& sub) { return !sub.bankAccountNo.empty(); });
  if (first == receipt.receipts.end()) return {};
  return Refuse(
      "BANK_ACCOUNT_NOT_ALLOWED",
      SubReceiptPath(size_t(first - receipt.receipts.begin()), "bankAccountNo"),
      "Баримтын type талбарын утга нь B2C_INVOICE эсвэл B2B_INVOICE үед bankAccountNo талбарт "
      "утга дамжуулах боломжтой.");
}

// A report month is optional, is refused outright for B2C_RECEIPT, and for the other types must
// fall in the calendar month before the current one.
Status ReceiptValidator::validateReportMonth(const Receipt& receipt) {
  if (!receipt.reportMonth) return {};
  if (receipt.type == ReceiptType::kB2cReceipt) {
    return Refuse("REPORT_MONTH_NOT_ALLOWED", "/reportMonth", "B2C_RECEIPT нөхөж хэвлэх боломжгүй");
  }
  // The current month is taken in local time, so around midnight at a month's end the local
  // calendar decides which month counts as the previous one.
  const CivilTime today = ToLocal(d_.clock.Now());
  // January has to step back a year as well: in January 2025 this gives year 2024 and month 12, in
  // March 2025 year 2025 and month 2.
  const int year = today.month == 1 ? today.year - 1 : today.year;
  const int month = today.month == 1 ? 12 : today.month - 1;
  const CivilTime& reported = receipt.reportMonth->Civil();
  // Only year and month are compared, so any day of the previous month passes, while the current
  // month and older ones are refused.
  if (reported.year != year || reported.month != month)
    return Refuse("REPORT_MONTH_INVALID", "/reportMonth",
                  "reportMonth талбарын утга нь өмнөх сарын огноо биш байна.");
  return {};
}

Status ReceiptValidator::ValidateInvoiceIds(const Receipt& receipt) {
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    // Absent and empty references both pass, and the empty text stays as it is because the receipt
    // is const here. A filled one must have 33 bytes, so 32 or 34 are refused.
    if (sub.invoiceId && !sub.invoiceId->empty() && sub.invoiceId->size() != kInvoiceIdBytes) {
      return Refuse(
          "SUB_RECEIPT_INVOICE_ID_INVALID", SubReceiptPath(i, "invoiceId"),
          "receipts.invoiceId талбарын утга нь 33 оронтой тоо бүхий тэмдэгт мөр байх ёстой.");
    }
  }
  return {};
}

// Checks the location records of every sub-receipt that has data. Data whose locations cannot be
// read is refused as a whole, with a path that names no single record.
Status ReceiptValidator::validateLocation(const Receipt& receipt) {
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    if (!sub.data) continue;
    auto locations = sub.data->GetLocations();
    if (!locations) {
      return Refuse("LOCATION_INVALID", SubReceiptPath(i, "data/location"),
                    LocationAt(i) + " талбарын утга буруу байна.");
    }
    for (size_t k = 0; k < locations->size(); ++k) {
      // Empty entries are skipped but still counted, so `k` in the error path remains the position
      // in the list: with an empty entry 0, a bad second record is reported as 1.
      if (!(*locations)[k]) continue;
      if (Status s = CheckLocationRecord(*(*locations)[k], i, k); !s) return s;
    }
  }
  return {};
}

// The order matters: codes and statuses are judged for invoices too, then the sum is checked for
// errors before anything reads it, and the card check runs last, once the amounts agree.
Status ReceiptValidator::validatePayments(Receipt& receipt) {
  // The codes are copied into strings of their own, so the loop below doesn't depend on the
  // configuration after With returns. With no PaymentTypes configured the list is empty and every
  // payment is refused.
  const std::vector<std::string> codes = d_.config.GetConfig().With([](const Config& c) {
    std::vector<std::string> out;
    if (c.PaymentTypes) {
      for (const PaymentType& t : *c.PaymentTypes) out.push_back(t.Code);
    }
    return out;
  });
  Result<Decimal> paid;
  for (size_t k = 0; k < receipt.payments.size(); ++k) {
    const Payment& payment = receipt.payments[k];
    if (std::find(codes.begin(), codes.end(), payment.code) == codes.end()) {
      return Refuse("PAYMENT_CODE_INVALID", PaymentPath(k, "code"),
                    fmt::format("payment.code талбарын утга буруу байна. Зөвшөөрөгдөх утга: {}",
                                fmt::join(codes, ", ")));
    }
    if (payment.status == PaymentStatus::kUnset) {
      return Refuse("PAYMENT_STATUS_MISSING", PaymentPath(k, "status"),
                    "payment.status талбарын утга хоосон байна.");
    }
    // Payments with another status still have to pass the code and status checks but add nothing:
    // 700 paid and 300 with another status give 700.
    if (payment.status == PaymentStatus::kPaid) paid += payment.paidAmount;
  }
  if (!paid) {
    return Refuse("AMOUNT_UNCOMPUTABLE", "",
                  "The sum of payment.paidAmount cannot be computed: " + paid.error().message);
  }
  // An invoice may list payments as long as the paid sum is zero. It returns here either way, so
  // its totalAmount is not compared and its card data is not looked at.
  if (IsInvoice(receipt.type)) {
    if (paid->IsZero()) return {};
    return Refuse(
        "PAYMENTS_NOT_ALLOWED", "/payments",
        "Баримтын type талбарын утга нь B2C_INVOICE, B2B_INVOICE бол payments талбарт утга "
        "дамжуулахгүй.");
  }
  log::Debug("{} = {}", receipt.totalAmount, *paid);
  // The comparison has no tolerance: any difference between the total and the paid sum refuses the
  // receipt.
  if (receipt.totalAmount != *paid)
    return Refuse(
        "PAYMENTS_TOTAL_MISMATCH", "/payments",
        "totalAmount талбарын утга payment.paidAmount талбаруудын нийлбэрээс зөрүүтэй байна.");
  return validatePaymentCard(receipt);
}

// Looks for the card payment marked "easy" on a B2C_RECEIPT and checks its card fields; at most
// one payment may carry the mark. Other receipt types pass untouched.
Status ReceiptValidator::validatePaymentCard(Receipt& receipt) {
  if (receipt.type != ReceiptType::kB2cReceipt) return {};
  int accepted = 0;
  for (size_t k = 0; k < receipt.payments.size(); ++k) {
    const Payment& payment = receipt.payments[k];
    auto at = [&](std::string_view key) { return PaymentPath(k, "data/" + std::string(key)); };
    // Payments by other means and card payments without data are passed over, so their fields are
    // not checked here.
    if (payment.code != kCardPaymentCode || !payment.data || payment.data->empty()) continue;
    const DataObject& data = *payment.data;
    auto field = [&](std::string_view key) -> const JsonValue* {
      auto it = data.find(key);
      return it == data.end() ? nullptr : &it->second;
    };
    const JsonValue* easy = field("easy");
    // The mark counts only as the JSON value true. A missing key, false or the text "true" makes
    // this an ordinary payment whose card fields are left alone.
    if (!easy || !easy->IsBool() || !easy->AsBool()) continue;
    // Tested before the card fields, so a second marked payment is refused as a repeat even when
    // its own fields are in order.
    if (accepted > 0) {
      return Refuse(
          "CARD_EASY_REPEATED", at("easy"),
          "payment.data 'easy' талбарын утга зөвхөн нэг нь true байх ёстой, бусад нь бүгд false "
          "байх ёстой.");
    }
    if (!IsCardText(field("terminalID"), 100)) {
      return Refuse(
          "CARD_TERMINAL_ID_INVALID", at("terminalID"),
          "payment.data 'terminalID' талбарын утга буруу байна. Зөвшөөрөгдөх утга: урт нь "
          "100-аас ихгүй.");
    }
    if (!IsCardText(field("maskedCardNumber"), 20)) {
      // The missing first letter of "Зөвшөөрөгдөх" is the text the tills know.
      return Refuse(
          "CARD_MASKED_NUMBER_INVALID", at("maskedCardNumber"),
          "payment.data 'maskedCardNumber' талбарын утга буруу байна. өвшөөрөгдөх утга: урт нь "
          "20-аас ихгүй.");
    }
    // Unlike the three text fields around it, the bank code may be missing; it is judged only when
    // it is a filled text, so "05" passes and "5" does not.
    if (!IsCardBankCode(field("bankCode"))) {
      return Refuse(
          "CARD_BANK_CODE_INVALID", at("bankCode"),
          "payment.data 'bankCode' талбарын утга буруу байна. Зөвшөөрөгдөх утга: 2 цифр.");
    }
    if (!IsCardText(field("rrn"), 100)) {
      return Refuse(
          "CARD_RRN_INVALID", at("rrn"),
          "payment.data 'rrn' талбарын утга буруу байна. Зөвшөөрөгдөх утга: урт нь 100-аас "
          "ихгүй.");
    }
    // Set only after all four card fields have passed. ReceiptPipeline::HandOff reads the flag to
    // send the stored receipt at once, then overwrites it with whether that sending succeeded.
    receipt.easy = true;
    ++accepted;
  }
  return {};
}

}  // namespace kvitra::receipt
