// TLV decoding never reads outside its input, and what it decodes encodes back to bytes that
// decode to the same element.
#include <string>

#include "core/tlv.h"
#include "fuzz_check.h"

namespace {

// Tag 0 encodes as no tag bytes and a tag of more than eight bytes keeps only its last eight,
// so such elements cannot come back; every other element must.
bool Encodable(const kvitra::TLV& element) {
  const uint64_t tag = element.GetTag();
  if (tag == 0) return false;
  int top = 56;
  while ((tag >> top) == 0) top -= 8;
  // A tag of several bytes reads back as one only when its first byte announces more.
  if (top > 0 && ((tag >> top) & 0x1F) != 0x1F) return false;
  for (const kvitra::TLV& child : element.Elements()) {
    if (!Encodable(child)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = kvitra::NewTlvFromArray(bytes);
  if (!decoded) return 0;
  FUZZ_CHECK(decoded->consumed <= size);
  FUZZ_CHECK((decoded->consumed == 0) == (size == 0));
  if (size == 0 || !Encodable(decoded->element)) return 0;

  const std::string encoded = decoded->element.ToByteArray();
  const auto again = kvitra::NewTlvFromArray(encoded);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->consumed == encoded.size());
  FUZZ_CHECK(again->element == decoded->element);
  FUZZ_CHECK(again->element.ToByteArray() == encoded);
  return 0;
}
