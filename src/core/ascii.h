// ASCII letter case, for names and tokens that are compared without regard to it, and
// trimming of the blanks around them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kvitra {

// 0-9 only, whatever the locale.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A-Z turned into a-z; every other byte unchanged, whatever the locale.
constexpr char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The text with A-Z turned into a-z; other bytes unchanged.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), AsciiLowerChar);
  return out;
}

// Equal but for the case of A-Z (header names, schemes, host names, tokens).
constexpr bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return AsciiLowerChar(x) == AsciiLowerChar(y); });
}

constexpr bool AsciiStartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         AsciiEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The text without spaces and tabs at either end.
inline std::string_view TrimSpaceAndTab(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace kvitra
