// How the authority reads what a terminal sends: a TLV reader, Base64, MD5 and triple-DES OFB of
// the sandbox's own, straight on OpenSSL. They are written apart from the service's encoders and
// read strictly (canonical lengths, nothing left over), so a fault in the service's writing cannot
// hide behind the same fault in the reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvitra::sandbox::codec {

struct Element {
  uint64_t tag = 0;
  std::string value;              // primitive elements
  std::vector<Element> children;  // constructed elements (bit 0x20 of the tag)

  bool Constructed() const { return (tag & 0x20) != 0; }
  // The first child with the tag; nullptr when there is none.
  const Element* Child(uint64_t child_tag) const;
};

// Exactly one element that fills `bytes`, every length in its shortest form (short below 127,
// then 0x80 + n and n big-endian bytes without a leading zero).
Result<Element> ReadElement(std::string_view bytes);

// Standard Base64 with "=" padding and nothing else (no line breaks, no spaces).
Result<std::string> DecodeBase64(std::string_view text);
// Lower-case hex of the MD5 digest.
std::string Md5Hex(std::string_view bytes);
// Triple DES (three keys) in output-feedback mode: `key` is the 24-byte key and the 8-byte
// initialisation vector.
Result<std::string> TripleDesOfb(std::string_view key, std::string_view data);
// A decimal number without leading zeros as big-endian bytes.
Result<std::string> DecimalToBytes(std::string_view digits);
// An unsigned big-endian number in its fewest bytes (none for 0), as key ids travel.
Result<uint64_t> ReadKeyId(std::string_view bytes);

// The key id and the ciphertext of a sealed envelope.
struct Sealed {
  uint64_t key_id = 0;
  std::string ciphertext;
};
// A stored row's data: Base64 of 0x68 {0x41 key id, 0x58 ciphertext}.
Result<Sealed> ReadStoredEnvelope(std::string_view base64);
// A QR text: the decimal digits of 0x67 {0x41 key id, 0x57 ciphertext}.
Result<Sealed> ReadQrEnvelope(std::string_view digits);

// Hex reading of the digit-string and amount forms the QR content carries: "D" + digits, or a
// decimal amount with "." as "D" and a leading "0" when the length is odd.
Result<std::string> PackedDigits(std::string_view text);
Result<std::string> PackedAmount(std::string_view amount);

}  // namespace kvitra::sandbox::codec
