/*
 * Turns a sequence of calls into one JSON text, built in a single string that Take hands over.
 * Keys and values first pass through BeforeValue, which decides on comma and line break from a
 * stack of open containers and a flag set by Key. The caller must pair each begin with the
 * matching end and follow each key with one value. Value walks a tree by calling the other methods
 * recursively, while Raw rescans finished JSON and keeps its own nesting depth.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/decimal.h"
#include "core/json_value.h"

namespace kvitra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past.
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned char c = byte(0);
  // Lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form of a two-byte character; the F0
    // case below guards the same way with 90.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// < > & and the two line separators are escaped so that JSON can sit inside HTML and
// JavaScript unchanged.
void AppendHtmlSafeEscape(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

// Bytes that need no change are not copied one by one: they gather between start and i, and flush
// appends the run before each escape and at the end. Each escape must therefore move start past
// the bytes it replaced, or they would be written twice.
void JsonWriter::AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto flush = [&] { out.append(s, start, i - start); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          AppendHtmlSafeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    // Only one byte is skipped, so decoding resumes at the very next one. A truncated E2 82 gives
    // two replacements, while a valid character after a bad byte survives.
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; masking the lowest bit matches both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void JsonWriter::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value after a key stays on the key's line and is not counted, since Key already took the comma
// and the count for the whole member. At the top level nothing is inserted.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (levels_.back().count++ > 0) out_.push_back(',');
  if (pretty_) NewLine(levels_.size());
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  levels_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  levels_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::Close(char c) {
  // The count is read before the pop, because the closing bracket is indented to the parent's
  // depth. A count of zero keeps {} and [] on one line.
  const size_t count = levels_.empty() ? 0 : levels_.back().count;
  if (!levels_.empty()) levels_.pop_back();
  if (pretty_ && count > 0) NewLine(levels_.size());
  out_.push_back(c);
  return *this;
}

JsonWriter& JsonWriter::EndObject() { return Close('}'); }
JsonWriter& JsonWriter::EndArray() { return Close(']'); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  // to_chars adds no terminating zero, so its end pointer bounds the append. The longest 64-bit
  // value takes 20 characters.
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Number(const Decimal& d) {
  BeforeValue();
  out_.append(d.ToString());
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  // This precedes BeforeValue because Null calls it itself; calling it twice would insert a second
  // comma.
  if (!std::isfinite(v)) return Null();
  BeforeValue();
  char buf[64];
  const double magnitude = std::fabs(v);
  // Zero is excluded so that it is written in fixed form and not as an exponent.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    // "1e-07" -> "1e-7": a single exponent digit is written without the padding zero.
    if (end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out_.append(buf, end);
  } else if (magnitude >= 1e16) {
    // Every double this large is an integer, and to_chars' fixed form would write all its binary
    // digits: write the shortest digits that read back, then zeros up to the units.
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const std::string_view text(buf, end);
    const size_t e = text.find('e');
    int exponent = 0;
    std::from_chars(text.data() + e + 2, end, exponent);  // "e+NN": never negative here
    int written = 0;
    for (char c : text.substr(0, e)) {
      if (c == '.') continue;
      out_.push_back(c);
      if (c != '-') ++written;
    }
    // For 1.5e17 the text is "1.5e+17": two digits are written, then 17 + 1 - 2 = 16 zeros. The
    // count cannot go negative, as shortest form has at most 17 digits and the exponent is at
    // least 16.
    out_.append(static_cast<size_t>(exponent + 1 - written), '0');
  } else {
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
  }
  return *this;
}

JsonWriter& JsonWriter::Value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return Null();
    case JsonValue::Kind::kBool:
      return Bool(v.AsBool());
    case JsonValue::Kind::kNumber:
      return Double(v.AsNumber());
    case JsonValue::Kind::kString:
      return String(v.AsString());
    case JsonValue::Kind::kArray:
      BeginArray();
      for (const JsonValue& e : v.AsArray()) Value(e);
      return EndArray();
    case JsonValue::Kind::kObject:
      BeginObject();
      for (const auto& [key, member] : v.AsObject()) Key(key).Value(member);
      return EndObject();
  }
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // The value's containers are never pushed on levels_; depth counts them on top of base. In
  // compact mode need_indent is never set, so depth stays 0.
  const size_t base = levels_.size();
  size_t depth = 0;
  bool need_indent = false;  // a container was opened; indent once we know it is not empty
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (IsJsonSpace(c)) continue;
    const bool closing = c == '}' || c == ']';
    if (need_indent && !closing) {
      need_indent = false;
      ++depth;
      NewLine(base + depth);
    }
    switch (c) {
      case '{':
      case '[':
        out_.push_back(c);
        if (pretty_) need_indent = true;
        break;
      case '}':
      case ']':
        // Still pending here means the container was empty: depth was never raised, so the bracket
        // follows directly.
        if (need_indent) {
          need_indent = false;
        } else if (pretty_) {
          --depth;
          NewLine(base + depth);
        }
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(c);
        if (pretty_) NewLine(base + depth);
        break;
      case ':':
        out_.append(pretty_ ? ": " : ":");
        break;
      case '"': {
        out_.push_back('"');
        // The whole string is consumed here, so its spaces, commas and brackets never reach the
        // outer switch.
        for (++i; i < json.size() && json[i] != '"'; ++i) {
          const unsigned char s = static_cast<unsigned char>(json[i]);
          // An escape is copied as a pair, so \" does not end the string and existing escapes are
          // not escaped again.
          if (s == '\\' && i + 1 < json.size()) {
            out_.push_back('\\');
            out_.push_back(json[++i]);
          } else if (s == '<' || s == '>' || s == '&') {
            AppendHtmlSafeEscape(out_, s);
          } else if (s == 0xE2 && i + 2 < json.size() &&
                     static_cast<unsigned char>(json[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(json[i + 2]) & 0xFE) == 0xA8) {
            out_.append(static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += 2;
          } else {
            out_.push_back(static_cast<char>(s));
          }
        }
        out_.push_back('"');
        break;
      }
      default:
        // Numbers and literals pass through byte by byte, so 1.50 keeps its spelling.
        out_.push_back(c);
    }
  }
  return *this;
}

std::string JsonWriter::Take() {
  std::string result = std::move(out_);
  // A moved-from string has unspecified content, so it is cleared explicitly. The pretty setting
  // is kept for the next text.
  out_.clear();
  levels_.clear();
  after_key_ = false;
  return result;
}

std::string ToJson(const JsonValue& v, bool pretty) {
  JsonWriter w(pretty);
  w.Value(v);
  return w.Take();
}

}  // namespace kvitra
