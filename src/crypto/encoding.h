// Base64 (standard alphabet, "=" padding) and hexadecimal text of byte strings.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra {

std::string Base64Encode(std::string_view bytes);
// Strict: standard alphabet with padding; line breaks (\r, \n) are skipped.
// Anything else is "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Lower-case hex, two characters per byte, high nibble first.
std::string HexEncode(std::string_view bytes);
// Pairs of hex digits in either case.
Result<std::string> HexDecode(std::string_view text);

}  // namespace kvitra
