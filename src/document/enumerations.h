// The four validated enumerations of the receipt document and their text forms.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace kvitra {

// kUnset is the value of a key that was not posted: it is written as "" and reported by the
// checks that need the value. The other values are written as their names.
enum class ReceiptType : uint8_t { kUnset, kB2cReceipt, kB2bReceipt, kB2cInvoice, kB2bInvoice };
enum class TaxType : uint8_t { kUnset, kVatAble, kVatFree, kVatZero, kNotVat };
enum class BarCodeType : uint8_t { kUnset, kUndefined, kGs1, kIsbn };
enum class PaymentStatus : uint8_t { kUnset, kPay, kPaid, kReversed, kError };

// "B2C_RECEIPT", "VAT_ABLE", ...; "" for kUnset.
std::string_view ToString(ReceiptType value);
std::string_view ToString(TaxType value);
std::string_view ToString(BarCodeType value);
std::string_view ToString(PaymentStatus value);

// Readers of a value's raw JSON text, exactly as it stands in the body (no unescaping):
// every '"' at either end is removed; what remains must be one of the names, letter case
// included. "null" (the literal or the string) fails with the type's "not given" message,
// anything else with the message that lists the accepted values.
Result<ReceiptType> ReadReceiptType(std::string_view raw);
Result<TaxType> ReadTaxType(std::string_view raw);
Result<BarCodeType> ReadBarCodeType(std::string_view raw);
Result<PaymentStatus> ReadPaymentStatus(std::string_view raw);

}  // namespace kvitra
