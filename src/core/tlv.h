// Tag-length-value elements in the style of BER, used for key records, stored receipts and QR
// data. The byte format is fixed: it is stored and printed, and read back by the central server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvitra {

class TLV {
 public:
  TLV() = default;
  // A primitive element (or, for a constructed tag, one whose children are added later).
  TLV(uint64_t tag, std::string value) : tag_(tag), value_(std::move(value)) {}
  TLV(uint64_t tag, std::vector<TLV> elements) : tag_(tag), elements_(std::move(elements)) {}

  uint64_t GetTag() const { return tag_; }
  const std::string& GetValue() const { return value_; }
  void SetValue(std::string value) { value_ = std::move(value); }
  // Bit 0x20 of the tag's lowest byte.
  bool IsConstructed() const { return (tag_ & 0x20) != 0; }

  const std::vector<TLV>& Elements() const { return elements_; }
  std::vector<TLV>& Elements() { return elements_; }
  void AddElement(TLV element) { elements_.push_back(std::move(element)); }
  // The first direct child with this tag, or nullptr.
  const TLV* Find(uint64_t tag) const;

  std::string ToByteArray() const;

  friend bool operator==(const TLV&, const TLV&) = default;

 private:
  void AppendTo(std::string& out) const;

  uint64_t tag_ = 0;
  std::string value_;
  std::vector<TLV> elements_;
};

struct DecodedTlv {
  TLV element;
  uint64_t consumed = 0;  // bytes the element occupies in the input
};

// Decodes the element that starts at the first byte; bytes after it are not looked at.
// Empty input gives the empty element and 0. Truncated or overlong input fails; nothing
// outside `bytes` is read.
Result<DecodedTlv> NewTlvFromArray(std::string_view bytes);

}  // namespace kvitra
