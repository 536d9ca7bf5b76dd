/*
 * Converts the document's enumerations to and from their names through one constant table per
 * type. The public functions only pick a table; Name looks up by index and FromName searches it,
 * returning the type's own code and message on failure. Both rely on the names standing in the
 * order of the enumerators in the header.
 */
#include "document/enumerations.h"

#include <array>
#include <string>

#include "core/json_date.h"

namespace kvitra {
namespace {

// Names indexed by the enumeration's value (index 0 is kUnset), and the reader's codes and
// messages: `missing` for null, `invalid` for any other value that is not a name.
template <size_t N>
struct Enumeration {
  // A new enumerator needs its name at the same position and a larger N; the accepted values
  // listed in other_message are separate text to extend as well.
  std::array<std::string_view, N> names;
  std::string_view missing_code;
  std::string_view null_message;
  std::string_view invalid_code;
  std::string_view other_message;
};

constexpr Enumeration<5> kReceiptTypes{
    {"", "B2C_RECEIPT", "B2B_RECEIPT", "B2C_INVOICE", "B2B_INVOICE"},
    "RECEIPT_TYPE_MISSING",
    "receipt.type утга тодорхойлогдоогүй байна.",
    "RECEIPT_TYPE_INVALID",
    "receipt.type утга буруу байна. Зөвшөөрөгдөх утга: B2C_RECEIPT, B2B_RECEIPT, B2C_INVOICE, "
    "B2B_INVOICE"};
constexpr Enumeration<5> kTaxTypes{
    {"", "VAT_ABLE", "VAT_FREE", "VAT_ZERO", "NOT_VAT"},
    "TAX_TYPE_MISSING",
    "receipts.taxType утга тодорхойлогдоогүй байна.",
    "TAX_TYPE_INVALID",
    "receipts.taxType утга буруу байна. Зөвшөөрөгдөх утга: VAT_ABLE, VAT_FREE, VAT_ZERO, NOT_VAT"};
// "UNDEFINED" is a real name at index 1, distinct from the unset value at index 0.
constexpr Enumeration<4> kBarCodeTypes{
    {"", "UNDEFINED", "GS1", "ISBN"},
    "BAR_CODE_TYPE_MISSING",
    "items.barCodeType утга тодорхойлогдоогүй байна.",
    "BAR_CODE_TYPE_INVALID",
    "items.barCodeType утга буруу байна. Зөвшөөрөгдөх утга: UNDEFINED, GS1, ISBN"};
constexpr Enumeration<5> kPaymentStatuses{
    {"", "PAY", "PAID", "REVERSED", "ERROR"},
    "PAYMENT_STATUS_MISSING",
    "payment.status утга тодорхойлогдоогүй байна.",
    "PAYMENT_STATUS_INVALID",
    "payment.status утга буруу байна. Зөвшөөрөгдөх утга: PAY, PAID, REVERSED, ERROR"};

template <class E, size_t N>
std::string_view Name(const Enumeration<N>& e, E value) {
  const auto index = static_cast<size_t>(value);
  // A value outside the table gives empty text, the same as kUnset.
  return index < N ? e.names[index] : std::string_view();
}

template <class E, size_t N>
Result<E> FromName(const Enumeration<N>& e, std::string_view raw) {
  raw = StripQuotes(raw);
  if (raw == "null") return Fail(Coded(e.missing_code, e.null_message));
  // Starts at 1 so that empty text is refused as invalid instead of matching kUnset. "VAT_FREE" in
  // quotes matches at index 2 and becomes kVatFree.
  for (size_t i = 1; i < N; ++i) {
    if (raw == e.names[i]) return static_cast<E>(i);
  }
  return Fail(Coded(e.invalid_code, e.other_message));
}

}  // namespace

std::string_view ToString(ReceiptType value) { return Name(kReceiptTypes, value); }
std::string_view ToString(TaxType value) { return Name(kTaxTypes, value); }
std::string_view ToString(BarCodeType value) { return Name(kBarCodeTypes, value); }
std::string_view ToString(PaymentStatus value) { return Name(kPaymentStatuses, value); }

Result<ReceiptType> ReadReceiptType(std::string_view raw) {
  return FromName<ReceiptType>(kReceiptTypes, raw);
}
Result<TaxType> ReadTaxType(std::string_view raw) { return FromName<TaxType>(kTaxTypes, raw); }
Result<BarCodeType> ReadBarCodeType(std::string_view raw) {
  return FromName<BarCodeType>(kBarCodeTypes, raw);
}
Result<PaymentStatus> ReadPaymentStatus(std::string_view raw) {
  return FromName<PaymentStatus>(kPaymentStatuses, raw);
}

}  // namespace kvitra
