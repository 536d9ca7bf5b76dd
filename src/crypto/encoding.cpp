/*
 * Converts byte strings to Base64 or hexadecimal text and back, keeping no state between calls.
 * The encoders accept any input and return plain strings, while the decoders return either the
 * whole result or an error. Base64 decoding looks characters up in a table derived at compile time
 * from the encoder's alphabet, so the two directions cannot drift apart. HexDecode uses HexValue
 * twice, first to check the whole text and then to convert it.
 */
#include "crypto/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kvitra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63, while every other byte, '=' included, stays at
// -1.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t keeps bytes from 0x80 up from sign-extending over their neighbours.
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;        // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  size_t quantum_start = 0;
  auto illegal = [](size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (n == 0 && padding == 0) quantum_start = i;
    if (c == '=') {
      // Padding may only follow two or three sextets and must complete the
      // quantum.
      if (n < 2) return illegal(i);
      ++padding;
      if (n + padding == 4) {
        if (padding == 2) {
          // Two sextets carry 12 bits, of which the low 4 are fill: "TQ==" leaves 19 * 64 + 16 =
          // 1232, and 1232 >> 4 is 77, 'M'.
          out += static_cast<char>(acc >> 4);
        } else {
          // Three sextets carry 18 bits: two bytes above 2 fill bits.
          out += static_cast<char>(acc >> 10);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j)
          if (text[j] != '\r' && text[j] != '\n') return illegal(j);
        return out;
      }
      continue;
    }
    if (padding > 0) return illegal(i);
    // The cast matters where char is signed: a byte from 0x80 up would otherwise index before the
    // table.
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // The text ended inside a quantum, and the error names where that quantum began: "TWFuTQ" fails
  // at byte 4.
  if (n != 0 || padding != 0) return illegal(n == 0 ? text.size() : quantum_start);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // Runs before the length check, so "abz" reports the bad byte at offset 2, not an odd length.
  // The conversion below relies on it, as it does not test for -1.
  for (size_t i = 0; i < text.size(); ++i)
    if (HexValue(text[i]) < 0)
      return Fail(fmt::format("invalid hex byte {:#04x} at offset {}",
                              static_cast<unsigned char>(text[i]), i));
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2)
    out += static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
  return out;
}

}  // namespace kvitra
