// A small reader for the INI files people edit by hand: any line length, no continuation lines.
// Written here because Debian's inih is built with a 200-byte line buffer and treats indented
// lines as continuations of the previous value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvitra {

struct IniEntry {
  std::string section;  // "" before the first section
  std::string key;
  std::string value;
};

// Reads the text of an INI file, a pure function of the text:
// - lines end with "\n" ("\r\n" too); a UTF-8 byte order mark at the start is skipped;
// - white space at both ends of a line is ignored, indentation included;
// - a line beginning with ";" or "#" is a comment, and so is the rest of a line from a ";" that
//   follows a space or tab;
// - "[name]" starts a section (spaces inside the brackets and text after "]" are ignored);
// - "key = value": the key and the value trimmed, the value taken as written otherwise.
// Names keep their letter case. Any other non-blank line fails with "malformed line N" (N from 1).
Result<std::vector<IniEntry>> ParseIni(std::string_view text);

}  // namespace kvitra
