// ASCII letter case, for names and tokens that are compared without regard to it.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace kvitra {

// 0-9 only, whatever the locale.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The text with A-Z turned into a-z; other bytes unchanged.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace kvitra
