// The QR text of an issued receipt: its key facts as TLV elements in a random order, encrypted
// under the working key so that only the central server can read them, written as one decimal
// number. The byte layout is read by the central server bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/random_source.h"
#include "core/clock.h"
#include "core/decimal.h"
#include "core/error.h"
#include "core/tlv.h"
#include "crypto/key_holder.h"
#include "document/receipt.h"
#include "receipt/key_id.h"

namespace kvitra::receipt {

// Tags of the QR content, an element 0x65 inside the envelope 0x67 (0x41 key id, 0x57
// ciphertext).
namespace qr_tag {
inline constexpr uint64_t kVersion = 0x45;
inline constexpr uint64_t kId = 0x46;
inline constexpr uint64_t kLottery = 0x47;
inline constexpr uint64_t kTotalAmount = 0x48;
inline constexpr uint64_t kTotalVAT = 0x49;
inline constexpr uint64_t kTotalCityTax = 0x4A;
inline constexpr uint64_t kDateTime = 0x4B;
inline constexpr uint64_t kType = 0x4C;
inline constexpr uint64_t kMerchantTin = 0x4D;
inline constexpr uint64_t kConsumerNo = 0x50;
inline constexpr uint64_t kCustomerTin = 0x51;
inline constexpr uint64_t kInvoiceId = 0x53;
inline constexpr uint64_t kInactiveId = 0x54;
inline constexpr uint64_t kIssueDate = 0x56;  // only with a report month
inline constexpr uint64_t kContent = 0x65;
inline constexpr uint64_t kEnvelope = 0x67;
inline constexpr uint64_t kKeyId = 0x41;
inline constexpr uint64_t kCiphertext = 0x57;
}  // namespace qr_tag

// Decimal digits after a leading nibble ("D" or "F"), two digits a byte: the text is read as
// pairs of hex digits, so it must have odd length and hold hex digits only.
Result<std::string> DigitString(char lead, std::string_view digits);

// "3.2.50" with "." as the nibble D: 3D 2D 50.
TLV versionTLV();
// The plain decimal text with "." as D, a leading 0 for odd length: 1234.5 -> 12 34 D5.
// A negative amount cannot be packed.
Result<TLV> amountTLV(const Decimal& amount, uint64_t tag);
// A TIN of odd length gets a leading F: 12345678901 -> F1 23 45 67 89 01.
Result<std::string> convertTIN(std::string_view tin);
// The range prefix's first two bytes as they are, then the digits after the space packed:
// "AB 00001234" -> 'A' 'B' 00 00 12 34.
Result<TLV> lotteryTLV(std::string_view lottery);
// yy MM dd HH mm ss, two digits a byte.
std::string QrDateTime(const CivilTime& local);
// yy MM dd.
std::string QrDate(const CivilTime& local);
// 0 B2C_RECEIPT, 1 B2B_RECEIPT, 2 B2C_INVOICE, 3 B2B_INVOICE; no byte for anything else.
std::string QrTypeByte(std::string_view type);

// What the QR content is made of, as the receipt holds it. Empty texts are absent. Every member
// has an initialiser, so designated initialisers may leave any of them out.
struct QrFields {
  std::string_view id{};
  Decimal totalAmount{};
  Decimal totalVAT{};
  Decimal totalCityTax{};
  CivilTime date{};  // local time of issue
  bool has_report_month = false;
  std::string_view type{};
  std::string_view merchantTin{};
  std::string_view customerTin{};
  std::string_view consumerNo{};
  std::string_view invoiceId{};
  std::string_view inactiveId{};
  std::string_view lottery{};
};

// The elements in the order they are collected; the first that cannot be formed gives its
// error, naming the field.
Result<std::vector<TLV>> CollectQrElements(const QrFields& fields);

// A uniformly random order (Fisher-Yates): readers find elements by tag.
void ShuffleQrElements(std::vector<TLV>& elements, RandomSource& random);

// The whole QR text: collected, shuffled, encrypted with one cipher call, enveloped and
// written as a decimal number.
Result<std::string> BuildQrText(const QrFields& fields, KeyHolder& keys, RandomSource& random);

// Sets the receipt's qrData from its fields as they stand.
Status qrData(Receipt& receipt, KeyHolder& keys, RandomSource& random);

// A QR text read back as the central server reads it.
struct QrContent {
  uint64_t key_id = 0;
  std::vector<TLV> elements;  // the children of 0x65, in their shuffled order
};
Result<QrContent> OpenQrText(std::string_view text, const KeyedDecipher& decipher);
// Under the holder's current working key.
Result<QrContent> OpenQrText(std::string_view text, KeyHolder& keys);

}  // namespace kvitra::receipt
