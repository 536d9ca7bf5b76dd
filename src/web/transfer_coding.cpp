#include "web/transfer_coding.h"

#include <vector>

#include "web/request_context.h"

namespace kvitra::web {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The list's elements, trimmed; empty elements are allowed by the list syntax and skipped.
std::vector<std::string_view> Elements(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = list.find(',');
    if (auto element = TrimSpace(list.substr(0, comma)); !element.empty()) {
      out.push_back(element);
    }
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

std::string_view CodingName(std::string_view element) {
  return TrimSpace(element.substr(0, element.find(';')));
}

}  // namespace

int RefuseTransferCoding(std::string_view codings) {
  const auto elements = Elements(codings);
  // "chunked" takes no parameters; with one it is not the framing the parser reads.
  if (elements.empty() || !AsciiEqualsIgnoreCase(elements.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (AsciiEqualsIgnoreCase(CodingName(elements[i]), "chunked")) return 400;  // chunked twice
  }
  return elements.size() > 1 ? 501 : 0;
}

}  // namespace kvitra::web
