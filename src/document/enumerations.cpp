#include "document/enumerations.h"

#include <array>
#include <string>

#include "core/json_date.h"

namespace kvitra {
namespace {

// Names indexed by the enumeration's value (index 0 is kUnset), and the reader's messages.
template <size_t N>
struct Enumeration {
  std::array<std::string_view, N> names;
  std::string_view null_message;
  std::string_view other_message;
};

constexpr Enumeration<5> kReceiptTypes{
    {"", "B2C_RECEIPT", "B2B_RECEIPT", "B2C_INVOICE", "B2B_INVOICE"},
    "receipt.type утга тодорхойлогдоогүй байна.",
    "receipt.type утга буруу байна. Зөвшөөрөгдөх утга: B2C_RECEIPT, B2B_RECEIPT, B2C_INVOICE, "
    "B2B_INVOICE"};
constexpr Enumeration<5> kTaxTypes{
    {"", "VAT_ABLE", "VAT_FREE", "VAT_ZERO", "NOT_VAT"},
    "receipts.taxType утга тодорхойлогдоогүй байна.",
    "receipts.taxType утга буруу байна. Зөвшөөрөгдөх утга: VAT_ABLE, VAT_FREE, VAT_ZERO, NOT_VAT"};
constexpr Enumeration<4> kBarCodeTypes{
    {"", "UNDEFINED", "GS1", "ISBN"},
    "items.barCode утга тодорхойлогдоогүй байна.",
    "items.barCode утга буруу байна. Зөвшөөрөгдөх утга: UNDEFINED, GS1, ISBN"};
constexpr Enumeration<5> kPaymentStatuses{
    {"", "PAY", "PAID", "REVERSED", "ERROR"},
    "payment.status утга тодорхойлогдоогүй байна.",
    "payment.status утга буруу байна. Зөвшөөрөгдөх утга: PAY, PAID, REVERSED, ERROR"};

template <class E, size_t N>
std::string_view Name(const Enumeration<N>& e, E value) {
  const auto index = static_cast<size_t>(value);
  return index < N ? e.names[index] : std::string_view();
}

template <class E, size_t N>
Result<E> FromName(const Enumeration<N>& e, std::string_view raw) {
  raw = StripQuotes(raw);
  if (raw == "null") return Fail(std::string(e.null_message), ErrorKind::kInvalidInput);
  for (size_t i = 1; i < N; ++i) {
    if (raw == e.names[i]) return static_cast<E>(i);
  }
  return Fail(std::string(e.other_message), ErrorKind::kInvalidInput);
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
