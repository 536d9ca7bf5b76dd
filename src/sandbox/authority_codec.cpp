/*
 * Decodes sealed envelopes and packed digit strings strictly, so that each accepted TLV element
 * has a single spelling. Stored data passes through Base64 and QR text through a decimal number;
 * both then meet in ReadEnvelope, which uses the TLV reader and returns the key id with the
 * ciphertext. Deciphering is a separate call, because the caller has to find the key by that id
 * first. Failures come back as Result errors that name what was being read.
 */
#include "sandbox/authority_codec.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace kvitra::sandbox::codec {
namespace {

// A cursor over bytes it does not own; the viewed data must outlive it.
struct Reader {
  std::string_view bytes;
  size_t at = 0;

  bool Done() const { return at == bytes.size(); }
  Result<uint8_t> Byte(std::string_view what) {
    if (at >= bytes.size()) return Fail(fmt::format("the TLV data ends inside {}", what));
    return static_cast<uint8_t>(bytes[at++]);
  }
};

// Reads one element at the cursor and leaves the cursor just behind it, calling itself for the
// children of a constructed element.
Result<Element> ReadOne(Reader& in, int depth) {
  // The outermost element has depth 0, so 17 levels are accepted; the bound keeps the recursion
  // from exhausting the stack.
  if (depth > 16) return Fail("the TLV data nests deeper than any envelope does");
  Element e;
  auto first = in.Byte("a tag");
  if (!first) return Fail(first.error());
  e.tag = *first;
  // Low five bits all set mean that the tag goes on in further bytes, each with its top bit set
  // except the last.
  if ((*first & 0x1F) == 0x1F) {
    for (int n = 0;; ++n) {
      // One first byte and seven more fill the 64 bits of e.tag; another shift would drop the
      // first.
      if (n == 7) return Fail("a TLV tag is longer than eight bytes");
      auto next = in.Byte("a tag");
      if (!next) return Fail(next.error());
      e.tag = (e.tag << 8) | *next;
      if ((*next & 0x80) == 0) break;
    }
  }
  auto lead = in.Byte("a length");
  if (!lead) return Fail(lead.error());
  uint64_t length = *lead;
  // The short form ends at 126 here, so 127 has to be written as 81 7F.
  if (*lead == 0x7F) return Fail("a TLV length of 127 is written in the short form");
  if (*lead & 0x80) {
    const int count = *lead & 0x7F;
    // 0x80 alone would be an indefinite length, and more than eight bytes would not fit in
    // uint64_t.
    if (count == 0 || count > 8) return Fail(fmt::format("a TLV length has {} bytes", count));
    length = 0;
    for (int i = 0; i < count; ++i) {
      auto b = in.Byte("a length");
      if (!b) return Fail(b.error());
      if (i == 0 && *b == 0) return Fail("a TLV length has a leading zero byte");
      length = (length << 8) | *b;
    }
    // For example 81 05 is refused, because 5 fits the short form; 81 C8 is accepted as 200.
    if (length < 127)
      return Fail(fmt::format("a TLV length of {} is written in the long form", length));
  }
  // Compared with what is left instead of adding to the position, as a huge length could wrap the
  // sum around.
  if (length > in.bytes.size() - in.at)
    return Fail(fmt::format("a TLV value of {} bytes reaches past the end of the data", length));
  const std::string_view content = in.bytes.substr(in.at, length);
  in.at += length;
  if (!e.Constructed()) {
    e.value = std::string(content);
    return e;
  }
  // The children get a reader of their own over the content, so none can run past its parent's
  // end.
  Reader inner{content};
  while (!inner.Done()) {
    auto child = ReadOne(inner, depth + 1);
    if (!child) return Fail(child.error());
    e.children.push_back(std::move(*child));
  }
  return e;
}

// A constructed element of `tag` holding a key id (0x41) and a ciphertext, in that order.
Result<Sealed> ReadEnvelope(std::string_view bytes, uint64_t tag, uint64_t cipher_tag,
                            std::string_view name) {
  auto e = ReadElement(bytes);
  if (!e) return Fail(fmt::format("the {} is no TLV element: {}", name, e.error().message));
  // The count is checked before the children are indexed; a primitive element has none and fails
  // here too.
  if (e->tag != tag || e->children.size() != 2 || e->children[0].tag != 0x41 ||
      e->children[1].tag != cipher_tag)
    return Fail(fmt::format("the {} is not {:02X} {{41 key id, {:02X} ciphertext}}", name, tag,
                            cipher_tag));
  auto key_id = ReadKeyId(e->children[0].value);
  if (!key_id) return Fail(fmt::format("the {}'s key id: {}", name, key_id.error().message));
  return Sealed{*key_id, std::move(e->children[1].value)};
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<std::string> HexRead(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(fmt::format("\"{}\" has an odd number of digits", text));
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexNibble(text[i]), lo = HexNibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(fmt::format("\"{}\" is not hex", text));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

const Element* Element::Child(uint64_t child_tag) const {
  for (const Element& c : children)
    if (c.tag == child_tag) return &c;
  return nullptr;
}

Result<Element> ReadElement(std::string_view bytes) {
  Reader in{bytes};
  auto e = ReadOne(in, 0);
  if (!e) return Fail(e.error());
  // Data left after the element is an error at the top level, while inside a parent it is the next
  // child.
  if (!in.Done()) return Fail(fmt::format("{} bytes follow the TLV element", bytes.size() - in.at));
  return e;
}

Result<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view k_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return Fail("the Base64 text's length is not a multiple of 4");
  // At most two "=" count as padding; a third stays in the loop below and is refused as a
  // character outside the alphabet.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const size_t v = k_alphabet.find(text[i]);
    if (v == std::string_view::npos)
      return Fail(fmt::format("the Base64 text holds '{}' at {}", text[i], i));
    // Older bits may fall off the top of the 32, which does no harm since only the lowest held
    // bits are still needed.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // Padding leaves 2 or 4 unused bits. "QQ==" gives "A" with four zero bits left, while "QR=="
  // would decode to the same byte and is refused.
  if ((bits & ((1u << held) - 1)) != 0) return Fail("the Base64 text's last bits are not zero");
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> TripleDesOfb(std::string_view key, std::string_view data) {
  if (key.size() != 32) return Fail(fmt::format("a working key of {} bytes, not 32", key.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::string out(data.size(), '\0');
  int written = 0, tail = 0;
  // Output feedback XORs the data with a key stream, so the encrypting call also deciphers. The
  // initialisation vector starts at byte 24 of the key.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ofb(), nullptr, k, k + 24) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &tail) != 1 ||
      static_cast<size_t>(written + tail) != data.size())
    return Fail("triple DES (OFB) failed");
  return out;
}

Result<std::string> DecimalToBytes(std::string_view digits) {
  // Zero itself is refused as well, since its only digit is a leading zero.
  if (digits.empty() || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return Fail("the QR text is not a decimal number without leading zeros");
  BIGNUM* raw = nullptr;
  const std::string text(digits);
  // BN_dec2bn returns how many digits it read, so a smaller count means the text was not read to
  // its end. It allocates the number, which must be freed on both paths.
  if (BN_dec2bn(&raw, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(raw);
    return Fail("the QR text cannot be read as a number");
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(raw, BN_free);
  // The number keeps no leading zero bytes, and an envelope beginning with 0x67 has none to lose.
  // "26471" becomes the bytes 67 67.
  std::string out(static_cast<size_t>(BN_num_bytes(n.get())), '\0');
  BN_bn2bin(n.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<uint64_t> ReadKeyId(std::string_view bytes) {
  if (bytes.size() > 8) return Fail(fmt::format("{} bytes, more than a 64-bit id", bytes.size()));
  // No bytes at all mean 0, and 01 00 means 256; a zero written as one 00 byte is refused.
  if (!bytes.empty() && bytes[0] == '\0') return Fail("a leading zero byte");
  uint64_t id = 0;
  for (char c : bytes) id = (id << 8) | static_cast<uint8_t>(c);
  return id;
}

Result<Sealed> ReadStoredEnvelope(std::string_view base64) {
  auto bytes = DecodeBase64(base64);
  if (!bytes) return Fail(bytes.error());
  return ReadEnvelope(*bytes, 0x68, 0x58, "stored data");
}

Result<Sealed> ReadQrEnvelope(std::string_view digits) {
  auto bytes = DecimalToBytes(digits);
  if (!bytes) return Fail(bytes.error());
  return ReadEnvelope(*bytes, 0x67, 0x57, "QR text");
}

// The "D" takes half a byte, so the text needs an odd number of digits: "123" becomes D1 23, while
// "12" fails in HexRead.
Result<std::string> PackedDigits(std::string_view text) {
  return HexRead(fmt::format("D{}", text));
}

Result<std::string> PackedAmount(std::string_view amount) {
  std::string text(amount);
  for (char& c : text)
    if (c == '.') c = 'D';
  // "12.50" becomes "12D50", then "012D50" and the bytes 01 2D 50; "1.50" is already even as
  // "1D50".
  if (text.size() % 2 != 0) text.insert(text.begin(), '0');
  return HexRead(text);
}

}  // namespace kvitra::sandbox::codec
