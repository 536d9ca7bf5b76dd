#include "sandbox/qr_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "sandbox/authority_codec.h"

namespace kvitra::sandbox {
namespace {

// Nibbles as text: 0-9 as digits, 0xD as "D" and 0xF as "F"; anything else is not a packed
// digit string.
Result<std::string> Unpack(std::string_view bytes, std::string_view what) {
  static constexpr char k_nibble[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    for (int n : {b >> 4, b & 0x0F}) {
      if (n > 9 && n != 0xD && n != 0xF)
        return Fail(fmt::format("the {} holds the nibble {:X}", what, n));
      out.push_back(k_nibble[n]);
    }
  }
  return out;
}

// `size` counts digits, two to a byte, so a 12-digit date takes 6 bytes.
Result<std::string> Digits(std::string_view bytes, std::string_view what, size_t size) {
  auto text = Unpack(bytes, what);
  if (!text) return text;
  if (text->size() != size || text->find_first_not_of("0123456789") != std::string::npos)
    return Fail(fmt::format("the {} is not {} digits: {}", what, size, *text));
  return text;
}

// "D" followed by digits.
Result<std::string> DigitString(std::string_view bytes, std::string_view what) {
  auto text = Unpack(bytes, what);
  if (!text) return text;
  // The text has an even length, so the size test catches empty input, before [0] is read. D1 23
  // passes and gives "123".
  if (text->size() < 2 || (*text)[0] != 'D' ||
      text->find_first_not_of("0123456789", 1) != std::string::npos)
    return Fail(fmt::format("the {} is not \"D\" and digits: {}", what, *text));
  return text->substr(1);
}

// Digits with "D" for the decimal point, one "0" put in front when the text was odd.
Result<std::string> Amount(std::string_view bytes, std::string_view what) {
  auto text = Unpack(bytes, what);
  if (!text) return text;
  if (text->find('F') != std::string::npos || std::count(text->begin(), text->end(), 'D') > 1)
    return Fail(fmt::format("the {} is not an amount: {}", what, *text));
  // Only a padding zero goes: "012D50" becomes "12D50" and then 12.50, "00D5" becomes 0.5, and
  // "0D50" keeps the zero that belongs to 0.50. This must come before "D" is replaced, since it
  // looks for that letter.
  if (text->size() > 1 && (*text)[0] == '0' && (*text)[1] != 'D') text->erase(0, 1);
  for (char& c : *text)
    if (c == 'D') c = '.';
  if (text->empty() || text->front() == '.' || text->back() == '.')
    return Fail(fmt::format("the {} is not an amount: {}", what, *text));
  return text;
}

// A TIN: its digits, an "F" in front when their count is odd.
Result<std::string> Tin(std::string_view bytes, std::string_view what) {
  auto text = Unpack(bytes, what);
  if (!text) return text;
  // Only an "F" in front is padding: F1 23 gives "123". One further on stays in the text and fails
  // the digit test.
  if (!text->empty() && (*text)[0] == 'F') text->erase(0, 1);
  if (text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
    return Fail(fmt::format("the {} is not a TIN: {}", what, *text));
  return text;
}

Result<std::string> Type(std::string_view bytes) {
  static constexpr std::string_view k_types[] = {"B2C_RECEIPT", "B2B_RECEIPT", "B2C_INVOICE",
                                                 "B2B_INVOICE"};
  if (bytes.size() != 1 || static_cast<unsigned char>(bytes[0]) > 3)
    return Fail("the receipt type is not one byte from 0 to 3");
  return std::string(k_types[static_cast<unsigned char>(bytes[0])]);
}

// Two bytes are taken as characters and four as packed digits: "AB" and 12 34 56 78 give "AB
// 12345678".
Result<std::string> Lottery(std::string_view bytes) {
  if (bytes.size() != 6) return Fail("the lottery number is not 6 bytes");
  auto digits = Digits(bytes.substr(2), "lottery number", 8);
  if (!digits) return digits;
  return fmt::format("{} {}", bytes.substr(0, 2), *digits);
}

}  // namespace

Result<QrContent> ReadQrText(std::string_view text, uint64_t pos_id, std::string_view working_key) {
  auto sealed = codec::ReadQrEnvelope(text);
  if (!sealed) return Fail(sealed.error());
  if (sealed->key_id != pos_id)
    return Fail(fmt::format("it is under working key {}, which was not issued to terminal {}",
                            sealed->key_id, pos_id));
  auto clear = codec::TripleDesOfb(working_key, sealed->ciphertext);
  if (!clear) return Fail(clear.error());
  auto content = codec::ReadElement(*clear);
  if (!content) return Fail("its content is no TLV element: " + content.error().message);
  if (content->tag != 0x65 || !content->Constructed())
    return Fail(fmt::format("its content has the tag {:X}, not 65", content->tag));

  QrContent qr;
  qr.key_id = sealed->key_id;
  std::set<uint64_t> seen;
  for (const codec::Element& e : content->children) {
    if (!seen.insert(e.tag).second) return Fail(fmt::format("the tag {:X} comes twice", e.tag));
    if (e.Constructed()) return Fail(fmt::format("its element {:X} is constructed", e.tag));
    Result<std::string> value;
    std::string* into = nullptr;
    switch (e.tag) {
      case 0x45:
        value = Unpack(e.value, "version");
        if (value) std::replace(value->begin(), value->end(), 'D', '.');
        into = &qr.version;
        break;
      case 0x46:
        value = DigitString(e.value, "receipt id"), into = &qr.id;
        break;
      case 0x48:
        value = Amount(e.value, "total amount"), into = &qr.totalAmount;
        break;
      case 0x49:
        value = Amount(e.value, "total VAT"), into = &qr.totalVAT;
        break;
      case 0x4A:
        value = Amount(e.value, "total city tax"), into = &qr.totalCityTax;
        break;
      case 0x4B:
        value = Digits(e.value, "date", 12), into = &qr.date;
        break;
      case 0x56:
        value = Digits(e.value, "date of issue", 6), into = &qr.issue_date;
        break;
      case 0x4C:
        value = Type(e.value), into = &qr.type;
        break;
      case 0x4D:
        value = Tin(e.value, "merchant TIN"), into = &qr.merchantTin;
        break;
      case 0x51:
        value = Tin(e.value, "customer TIN"), into = &qr.customerTin;
        break;
      case 0x50:
        value = std::string(e.value), into = &qr.consumerNo;
        break;
      case 0x53:
        value = DigitString(e.value, "invoice id"), into = &qr.invoiceId;
        break;
      case 0x54:
        value = DigitString(e.value, "inactive id"), into = &qr.inactiveId;
        break;
      case 0x47:
        value = Lottery(e.value), into = &qr.lottery;
        break;
      default:
        return Fail(fmt::format("its content holds the unknown tag {:X}", e.tag));
    }
    if (!value) return Fail(value.error());
    *into = std::move(*value);
  }
  for (uint64_t required : {0x45, 0x46, 0x48, 0x4B, 0x4C, 0x4D})
    if (!seen.contains(required))
      return Fail(fmt::format("its content lacks the tag {:X}", required));
  return qr;
}

}  // namespace kvitra::sandbox
