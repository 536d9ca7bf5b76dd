/*
 * Turns INI text into a flat list of section, key and value entries in file order. One pass cuts
 * off a line at a time, trims it, drops its comment, then either switches the current section or
 * adds an entry. Repeated keys stay as separate entries, and a section without keys leaves no
 * trace. The first malformed line ends the pass with an error in place of the entries.
 */
#include "core/ini_reader.h"

#include <fmt/format.h>

namespace kvitra {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\v\f";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

// The line without an inline comment: from the first ";" that follows a space or tab.
std::string_view DropInlineComment(std::string_view line) {
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == ';' && (line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  }
  return line;
}

}  // namespace

Result<std::vector<IniEntry>> ParseIni(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<IniEntry> entries;
  std::string section;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The last line may lack "\n"; npos + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // The line starts with neither a blank nor ";", so the cut leaves at least one character for
    // front() below.
    line = Trim(DropInlineComment(line));
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return Fail(fmt::format("malformed line {}", line_number), ErrorKind::kInvalidInput);
      }
      // The comment is already gone, so "[a ;b]" arrives as "[a" and fails above.
      section = Trim(line.substr(1, close - 1));
      continue;
    }
    // The first "=" splits: "a=b=c" gives key "a" and value "b=c". An empty key or value is
    // accepted.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return Fail(fmt::format("malformed line {}", line_number), ErrorKind::kInvalidInput);
    }
    entries.push_back({section, std::string(Trim(line.substr(0, equals))),
                       std::string(Trim(line.substr(equals + 1)))});
  }
  return entries;
}

}  // namespace kvitra
