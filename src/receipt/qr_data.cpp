/*
 * Packs a receipt's fields into tagged elements, shuffles and encrypts them, and writes the result
 * as one decimal number; also reads such a number back. The receipt's fields pass as views through
 * collection into a vector of elements, which becomes one content element, then ciphertext beside
 * its key id in an envelope. Reading undoes these steps in reverse order, except that the shuffled
 * order stays. Errors come back as values, and a field that cannot be packed is named in the
 * message. No state is kept between calls: the key holder and the random source come from the
 * caller.
 */
#include "receipt/qr_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <iterator>
#include <utility>

#include "core/log.h"
#include "core/version.h"
#include "crypto/encoding.h"

namespace kvitra::receipt {
namespace {

// A QR text is a few hundred digits; this bounds the work of reading a hostile one.
constexpr size_t kMaxQrTextDigits = 20000;

// Tens go to the high nibble and ones to the low one, so 59 becomes 0x59. The argument must lie
// between 0 and 99; a larger one would spill out of the high nibble.
char Bcd(int two_digits) { return static_cast<char>((two_digits / 10) << 4 | two_digits % 10); }

// The field's own error, named for the sales application.
Error FieldError(std::string_view field, const Error& error) {
  // Keeps only the message of the inner error. An amount of -5 reads "receipt.totalAmount field's
  // value cannot be packed into the QR data: negative amount -5".
  return Error(fmt::format("receipt.{} field's value cannot be packed into the QR data: {}", field,
                           error.message));
}

// Takes the bytes as one big-endian number: 01 00 gives "256". Leading zero bytes add nothing to
// the number and would not come back when it is read.
std::string ToDecimalText(std::string_view bytes) {
  boost::multiprecision::cpp_int n;
  const auto* first = reinterpret_cast<const unsigned char*>(bytes.data());
  import_bits(n, first, first + bytes.size(), 8, /*msv_first=*/true);
  return n.str();
}

Result<std::string> FromDecimalText(std::string_view text) {
  // The size is tested before the digits, so an overlong text is refused without being scanned.
  // Both tests must precede the big-number constructor, which throws on text it cannot parse.
  if (text.empty() || text.size() > kMaxQrTextDigits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail("QR text is not a decimal number of at most 20000 digits");
  const boost::multiprecision::cpp_int n(std::string{text});
  std::string bytes;
  export_bits(n, std::back_inserter(bytes), 8, /*msv_first=*/true);
  return bytes;
}

}  // namespace

// The lead fills the odd nibble: "D" before a 33-digit id makes 34 hex digits, 17 bytes.
Result<std::string> DigitString(char lead, std::string_view digits) {
  std::string text;
  text.reserve(digits.size() + 1);
  text += lead;
  text += digits;
  return HexDecode(text);
}

TLV versionTLV() {
  std::string text(kVersion);
  std::replace(text.begin(), text.end(), '.', 'D');
  // The decoding result is used unchecked, so kVersion must hold only hex digits and dots and have
  // an even length.
  return TLV(qr_tag::kVersion, *HexDecode(text));
}

Result<TLV> amountTLV(const Decimal& amount, uint64_t tag) {
  // Tested first because a minus sign has no nibble in this format.
  if (amount.Sign() < 0) return Fail(fmt::format("negative amount {}", amount));
  std::string text = amount.ToString();
  std::replace(text.begin(), text.end(), '.', 'D');
  // The padding goes in front, where a zero leaves the value as it was: 12.25 becomes "12D25",
  // then 01 2D 25.
  if (text.size() % 2 != 0) text.insert(text.begin(), '0');
  auto bytes = HexDecode(text);
  if (!bytes) return Fail(bytes.error());
  return TLV(tag, std::move(*bytes));
}

Result<std::string> convertTIN(std::string_view tin) {
  // The F nibble also keeps lengths apart for a reader: 11 and 12 digits both fill six bytes, but
  // only the shorter begins with F.
  if (tin.size() % 2 != 0) return DigitString('F', tin);
  return HexDecode(tin);
}

Result<TLV> lotteryTLV(std::string_view lottery) {
  const size_t space = lottery.find(' ');
  // Without a space the whole text is the prefix and the number stays empty, which is refused
  // below.
  const std::string_view prefix = lottery.substr(0, space);
  if (prefix.size() < 2) return Fail("the lottery prefix is shorter than two bytes");
  std::string_view number =
      space == std::string_view::npos ? std::string_view() : lottery.substr(space + 1);
  // Text after a second space is dropped. Two spaces in a row leave an empty number, an error.
  number = number.substr(0, number.find(' '));
  if (number.empty()) return Fail("the lottery text has no number after a space");
  auto packed = HexDecode(number);
  if (!packed) return Fail(packed.error());
  // A longer prefix is cut, so "ABC 1234" packs as 'A' 'B' 12 34.
  std::string value(prefix.substr(0, 2));
  value += *packed;
  return TLV(qr_tag::kLottery, std::move(value));
}

std::string QrDateTime(const CivilTime& t) {
  // The braces build the string from a list of characters, so zero bytes count: midnight still
  // gives six bytes. 2025-03-07 14:05:09 becomes 25 03 07 14 05 09.
  return {Bcd(t.year % 100), Bcd(t.month), Bcd(t.day), Bcd(t.hour), Bcd(t.minute), Bcd(t.second)};
}

std::string QrDate(const CivilTime& t) { return {Bcd(t.year % 100), Bcd(t.month), Bcd(t.day)}; }

std::string QrTypeByte(std::string_view type) {
  // The index in this table is the byte written, so reordering or inserting names would change the
  // format.
  static constexpr std::string_view k_types[] = {"B2C_RECEIPT", "B2B_RECEIPT", "B2C_INVOICE",
                                                 "B2B_INVOICE"};
  // The first type gives a string of one zero byte, which differs from the empty string returned
  // for an unknown name.
  for (size_t i = 0; i < std::size(k_types); ++i)
    if (type == k_types[i]) return std::string(1, static_cast<char>(i));
  return {};
}

Result<std::vector<TLV>> CollectQrElements(const QrFields& f) {
  std::vector<TLV> out;
  // Fourteen is the count with every optional element present, so the vector does not reallocate
  // while filling.
  out.reserve(14);
  // Takes the converter's result whole, so a failure gets its field name in one place and nothing
  // is appended for it.
  auto packed = [&](uint64_t tag, std::string_view field, Result<std::string> bytes) -> Status {
    if (!bytes) return std::unexpected(FieldError(field, bytes.error()));
    out.emplace_back(tag, std::move(*bytes));
    return {};
  };
  auto amount = [&](uint64_t tag, std::string_view field, const Decimal& value) -> Status {
    auto element = amountTLV(value, tag);
    if (!element) return std::unexpected(FieldError(field, element.error()));
    out.push_back(std::move(*element));
    return {};
  };

  out.push_back(versionTLV());
  if (auto s = packed(qr_tag::kId, "id", DigitString('D', f.id)); !s) return Fail(s.error());
  // The total is written even when it is zero, unlike the two taxes below, whose absence stands
  // for zero.
  if (auto s = amount(qr_tag::kTotalAmount, "totalAmount", f.totalAmount); !s)
    return Fail(s.error());
  if (!f.totalVAT.IsZero())
    if (auto s = amount(qr_tag::kTotalVAT, "totalVAT", f.totalVAT); !s) return Fail(s.error());
  if (!f.totalCityTax.IsZero())
    if (auto s = amount(qr_tag::kTotalCityTax, "totalCityTax", f.totalCityTax); !s)
      return Fail(s.error());
  out.emplace_back(qr_tag::kDateTime, QrDateTime(f.date));
  // The report month only decides whether this element appears; its value is the date of issue,
  // the same three bytes that begin the date and time.
  if (f.has_report_month) out.emplace_back(qr_tag::kIssueDate, QrDate(f.date));
  out.emplace_back(qr_tag::kType, QrTypeByte(f.type));
  if (auto s = packed(qr_tag::kMerchantTin, "merchantTin", convertTIN(f.merchantTin)); !s)
    return Fail(s.error());
  if (!f.customerTin.empty())
    if (auto s = packed(qr_tag::kCustomerTin, "customerTin", convertTIN(f.customerTin)); !s)
      return Fail(s.error());
  // Goes in as raw text, not packed into nibbles, so it may hold characters other than digits and
  // has no packing error.
  if (!f.consumerNo.empty()) out.emplace_back(qr_tag::kConsumerNo, std::string(f.consumerNo));
  if (!f.invoiceId.empty())
    if (auto s = packed(qr_tag::kInvoiceId, "invoiceId", DigitString('D', f.invoiceId)); !s)
      return Fail(s.error());
  if (!f.inactiveId.empty())
    if (auto s = packed(qr_tag::kInactiveId, "inactiveId", DigitString('D', f.inactiveId)); !s)
      return Fail(s.error());
  if (!f.lottery.empty()) {
    auto element = lotteryTLV(f.lottery);
    if (!element) return Fail(FieldError("lottery", element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

void ShuffleQrElements(std::vector<TLV>& elements, RandomSource& random) {
  // Position i - 1 receives one of the first i elements and is then final. Three elements take
  // draws below 3 and below 2, giving 3 * 2 = 6 orders; one or none takes no draw.
  for (size_t i = elements.size(); i > 1; --i) {
    const auto j = static_cast<size_t>(random.Intn(static_cast<int64_t>(i)));
    // Skips swapping an element with itself, which would move-assign it to itself.
    if (j != i - 1) std::swap(elements[i - 1], elements[j]);
  }
}

Result<std::string> BuildQrText(const QrFields& fields, KeyHolder& keys, RandomSource& random) {
  auto elements = CollectQrElements(fields);
  if (!elements) return Fail(elements.error());
  // Asked once, so the hex copies for the log are made only when they will be written.
  const bool debug = log::Enabled(log::Level::kDebug);
  if (debug) log::Debug("QR Date: {}", HexEncode(QrDateTime(fields.date)));
  ShuffleQrElements(*elements, random);

  const std::string content = TLV(qr_tag::kContent, std::move(*elements)).ToByteArray();
  if (debug) log::Debug("rawQrData: {}, {}", HexEncode(content), content.size());
  // The ciphertext and the id of its key come from the same call, so the envelope names the key
  // that was used.
  auto sealed = keys.EncryptDES(content);
  if (!sealed) return Fail(sealed.error());
  // Must stay before the envelope is built, which moves the ciphertext out.
  if (debug) log::Debug("encQrData: {}, {}", HexEncode(sealed->data), sealed->data.size());

  // Unlike the content, these two keep a fixed order: OpenQrText expects the key id first.
  const TLV envelope(qr_tag::kEnvelope,
                     std::vector<TLV>{TLV(qr_tag::kKeyId, KeyIdBytes(sealed->key_id)),
                                      TLV(qr_tag::kCiphertext, std::move(sealed->data))});
  return ToDecimalText(envelope.ToByteArray());
}

Status qrData(Receipt& r, KeyHolder& keys, RandomSource& random) {
  // The texts are views into the receipt, which must stay unchanged until BuildQrText returns. An
  // unset optional becomes an empty view, and its element is left out.
  const QrFields fields{.id = r.id,
                        .totalAmount = r.totalAmount,
                        .totalVAT = r.totalVAT,
                        .totalCityTax = r.totalCityTax,
                        .date = r.date.Civil(),
                        .has_report_month = r.reportMonth.has_value(),
                        .type = ToString(r.type),
                        .merchantTin = r.merchantTin,
                        .customerTin = r.customerTin ? *r.customerTin : std::string_view(),
                        .consumerNo = r.consumerNo ? *r.consumerNo : std::string_view(),
                        .invoiceId = r.invoiceId ? *r.invoiceId : std::string_view(),
                        .inactiveId = r.inactiveId ? *r.inactiveId : std::string_view(),
                        .lottery = r.lottery ? *r.lottery : std::string_view()};
  auto text = BuildQrText(fields, keys, random);
  if (!text) return Fail(text.error());
  // Assigned last, so a failure leaves the receipt's earlier qrData as it was.
  r.qrData = std::move(*text);
  return {};
}

Result<QrContent> OpenQrText(std::string_view text, const KeyedDecipher& decipher) {
  auto bytes = FromDecimalText(text);
  if (!bytes) return Fail(bytes.error());
  auto envelope = NewTlvFromArray(*bytes);
  if (!envelope) return Fail("QR text: " + envelope.error().message);
  const auto& parts = envelope->element.Elements();
  // The count is tested before the parts are indexed.
  if (envelope->element.GetTag() != qr_tag::kEnvelope || parts.size() != 2 ||
      parts[0].GetTag() != qr_tag::kKeyId || parts[1].GetTag() != qr_tag::kCiphertext)
    return Fail("QR text: not an envelope 0x67 of 0x41 and 0x57");
  auto key_id = ReadKeyId(parts[0].GetValue());
  if (!key_id) return Fail("QR text: " + key_id.error().message);
  auto plain = decipher(*key_id, parts[1].GetValue());
  if (!plain) return Fail(plain.error());
  auto content = NewTlvFromArray(*plain);
  // Deciphering under a wrong key may yield bytes without an error, so the tag and the exact
  // length are the test that the key fitted. The decipher must therefore return the content
  // without cipher padding.
  if (!content || content->element.GetTag() != qr_tag::kContent ||
      content->consumed != plain->size())
    return Fail(fmt::format("QR text: no content 0x65 under working key {}", *key_id));
  return QrContent{*key_id, std::move(content->element.Elements())};
}

Result<QrContent> OpenQrText(std::string_view text, KeyHolder& keys) {
  // The key id read from the text is not used to choose a key, but it is still returned in
  // QrContent.
  return OpenQrText(
      text, [&](uint64_t, std::string_view ciphertext) { return keys.DecryptDES(ciphertext); });
}

}  // namespace kvitra::receipt
