#include "core/tlv.h"

namespace kvitra {
namespace {

// Constructed elements nest; a bound keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 64;

// Writes no leading zero bytes: 300 (0x012C) becomes 01 2C, and 0 writes nothing at all.
void AppendBigEndian(std::string& out, uint64_t value) {
  int bytes = 0;
  for (uint64_t v = value; v != 0; v >>= 8) ++bytes;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

Result<DecodedTlv> Decode(std::string_view in, int depth) {
  if (in.empty()) return DecodedTlv{};
  if (depth > kMaxDepth) return Fail("tlv: nested too deeply");
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };

  size_t pos = 0;
  uint64_t tag = byte(pos++);
  if ((tag & 0x1F) == 0x1F) {
    for (;;) {
      if (pos >= in.size()) return Fail("tlv: input ends inside the tag");
      const unsigned char b = byte(pos++);
      tag = (tag << 8) | b;
      if ((b & 0x80) == 0) break;
    }
  }

  if (pos >= in.size()) return Fail("tlv: input ends before the length");
  uint64_t length = byte(pos++);
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count > in.size() - pos) return Fail("tlv: input ends inside the length");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | byte(pos++);
  }
  if (length > in.size() - pos) return Fail("tlv: value is shorter than its length");

  const std::string_view content = in.substr(pos, length);
  DecodedTlv out;
  out.consumed = pos + length;
  out.element = TLV(tag, std::string());
  if (out.element.IsConstructed()) {
    for (std::string_view rest = content; !rest.empty();) {
      auto child = Decode(rest, depth + 1);
      if (!child) return child;
      if (child->consumed == 0) break;
      rest.remove_prefix(child->consumed);
      out.element.AddElement(std::move(child->element));
    }
  } else {
    out.element.SetValue(std::string(content));
  }
  return out;
}

}  // namespace

const TLV* TLV::Find(uint64_t tag) const {
  for (const auto& e : elements_) {
    if (e.GetTag() == tag) return &e;
  }
  return nullptr;
}

void TLV::AppendTo(std::string& out) const {
  AppendBigEndian(out, tag_);
  std::string content;
  if (IsConstructed()) {
    for (const auto& e : elements_) e.AppendTo(content);
  } else {
    content = value_;
  }
  const uint64_t length = content.size();
  // Lengths up to 126 take one byte; from 127 on a count byte comes first, so 127 is 81 7F and 300
  // is 82 01 2C. Moving this boundary would change the stored bytes.
  if (length < 127) {
    out += static_cast<char>(length);
  } else {
    std::string digits;
    AppendBigEndian(digits, length);
    out += static_cast<char>(0x80 + digits.size());
    out += digits;
  }
  out += content;
}

std::string TLV::ToByteArray() const {
  std::string out;
  AppendTo(out);
  return out;
}

Result<DecodedTlv> NewTlvFromArray(std::string_view bytes) { return Decode(bytes, 0); }

}  // namespace kvitra
