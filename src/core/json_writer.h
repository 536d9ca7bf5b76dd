// A small JSON writer with the exact output rules of the service's documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvitra {

class Decimal;
class JsonValue;

// Builds one JSON text. Commas, colons and (in pretty mode) line breaks and indentation are
// inserted from the writer's own state; callers only say what comes next.
//
// Strings: '"' and '\' escaped, \n \r \t, other control characters as \u00XX, '<' '>' '&' as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte that is not part of
// valid UTF-8 replaced by \ufffd.
class JsonWriter {
 public:
  // pretty: two-space indentation, "key": value, empty containers as {} and [].
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A bare number in plain notation (12.5, never 12.50 or 1.25e1).
  JsonWriter& Number(const Decimal& d);
  // Shortest text that reads back to the same double; exponent form only below 1e-6 and from
  // 1e21 up in magnitude ("1e-7", "1e+21"). NaN and infinities have no JSON form and are
  // written as null.
  JsonWriter& Double(double v);
  // A data object: object keys in ascending byte order at every depth, numbers via Double.
  JsonWriter& Value(const JsonValue& v);
  // A ready JSON value (must be valid JSON). Insignificant whitespace is dropped (and in pretty
  // mode the value is re-indented to fit), and the characters < > & U+2028 U+2029 inside its
  // strings are escaped like every other string, so the result is the same as writing the
  // value piece by piece.
  JsonWriter& Raw(std::string_view json);

  // The text written so far; the writer is left empty.
  std::string Take();

  // The escaped, quoted form of one string.
  static void AppendQuoted(std::string& out, std::string_view s);

 private:
  void BeforeValue();
  void NewLine(size_t depth);
  JsonWriter& Close(char c);

  struct Level {
    size_t count = 0;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool pretty_ = false;
  bool after_key_ = false;
};

// Shorthand for a single data object.
std::string ToJson(const JsonValue& v, bool pretty = false);

}  // namespace kvitra
