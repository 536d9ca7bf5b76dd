// Base64 and hex decoding accept exactly their alphabets and layouts, and every byte string
// comes back from its own encoding.
#include <re2/re2.h>

#include <string>

#include "crypto/encoding.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const RE2 k_base64(R"(([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?)");
  std::string unbroken;  // line breaks are skipped
  for (char c : text) {
    if (c != '\r' && c != '\n') unbroken += c;
  }
  const auto decoded = kvitra::Base64Decode(text);
  FUZZ_CHECK(decoded.has_value() == RE2::FullMatch(unbroken, k_base64));
  if (decoded) {
    // Only the unused low bits of the last character before the padding may differ.
    const std::string again = kvitra::Base64Encode(*decoded);
    const size_t last = unbroken.find_last_not_of('=');
    FUZZ_CHECK(again.size() == unbroken.size());
    FUZZ_CHECK(last == std::string::npos || again.compare(0, last, unbroken, 0, last) == 0);
  }
  const auto back = kvitra::Base64Decode(kvitra::Base64Encode(text));
  FUZZ_CHECK(back && *back == text);

  static const RE2 k_hex("([0-9a-fA-F]{2})*");
  const auto hex = kvitra::HexDecode(text);
  FUZZ_CHECK(hex.has_value() == RE2::FullMatch(text, k_hex));
  if (hex) {
    std::string lower(text);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(kvitra::HexEncode(*hex) == lower);
  }
  const auto unhexed = kvitra::HexDecode(kvitra::HexEncode(text));
  FUZZ_CHECK(unhexed && *unhexed == text);
  return 0;
}
