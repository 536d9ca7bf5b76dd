/*
 * Turns a level, a local time and a message into one line of key=value text, and names the daily
 * file by date. FormatLine passes the time and the message through QuoteValue, which decides
 * between bare and quoted form and walks the quoted form byte by byte, decoding non-ASCII
 * characters on the way. CutForLog shortens text separately and does no escaping. The functions
 * share no state, so calls need no order.
 */
#include "core/log_format.h"

#include <fmt/format.h>

#include "core/platform.h"

namespace kvitra::log {
namespace {

// Space, '=' and '"' are not bare, so a value holding one gets quoted and cannot be taken for
// another key=value pair.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not valid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t len = 0;
  // C0 and C1 could only begin overlong two-byte forms, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes need.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Non-ASCII characters that are not printable: C1 controls, the odd spaces and format characters.
bool IsNonPrintable(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF);
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

std::string QuoteValue(std::string_view value) {
  bool bare = true;
  // An empty value passes this loop and comes back empty, without quotes.
  for (unsigned char c : value) bare = bare && IsBareChar(c);
  if (bare) return std::string(value);

  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = DecodeUtf8(value, i, cp);
    if (len == 0) {
      // Only this one byte is consumed, so decoding resumes at the next and a valid character
      // after a stray byte survives.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (IsNonPrintable(cp)) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", uint32_t(cp))
                         : fmt::format("\\u{:04x}", uint32_t(cp));
      i += len;
    } else {
      out.append(value.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string FormatLine(Level level, const CivilTime& local_time, std::string_view message) {
  std::string line = "time=";
  line += QuoteValue(FormatRfc3339(local_time));
  line += " level=";
  line += LevelWord(level);
  if (!message.empty()) {
    line += " msg=";
    line += QuoteValue(message);
  }
  // Line feeds inside the message were already escaped by QuoteValue, so this one alone ends the
  // entry.
  line += '\n';
  return line;
}

std::string CutForLog(std::string_view text, size_t limit, std::optional<size_t> full_size) {
  if (text.size() <= limit) return std::string(text);
  // With limit 4, "abc€" (6 bytes) has a continuation byte at index 4, so end moves back to 3 and
  // "abc" is kept.
  size_t end = limit;
  // Back to the first byte of the character the limit falls in.
  for (size_t back = 0;
       back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
    --end;
  return fmt::format("{} ... [cut: {} bytes in all]", text.substr(0, end),
                     full_size.value_or(text.size()));
}

std::string DailyFileName(std::string_view log_dir, const CivilTime& local_time) {
  return JoinPath(log_dir, FormatCompactDate(local_time) + ".log");
}

}  // namespace kvitra::log
