#include "core/json_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/ascii.h"

namespace kvitra {

// Held through a pointer, so moving a document leaves the bytes where they are and the nodes' raw
// views stay valid.
struct JsonDocument::Buffer {
  simdjson::padded_string text;  // the body; raw tokens point into it
  // The copy simdjson parsed when the body had to be mended first (lone surrogate escapes);
  // byte for byte as long as the body.
  simdjson::padded_string mended;
};

// These members are defined here, after Buffer is complete, because code that deletes a Buffer
// needs its full definition.
JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

// A document that was never parsed has no buffer and gives an empty text.
std::string_view JsonDocument::Text() const {
  return buffer_ ? std::string_view(buffer_->text.data(), buffer_->text.size())
                 : std::string_view();
}

// Only type errors are assembled from their parts, for example "cannot unmarshal string into field
// age of type int64"; the other kinds carry a finished message.
std::string JsonError::Text() const {
  if (kind != Kind::kType) return message;
  if (field.empty()) return fmt::format("cannot unmarshal {} into value of type {}", got, expected);
  return fmt::format("cannot unmarshal {} into field {} of type {}", got, field, expected);
}

namespace {

namespace od = simdjson::ondemand;

JsonError SyntaxError(std::string message, size_t offset) {
  JsonError error;
  error.kind = JsonError::Kind::kSyntax;
  error.message = std::move(message);
  error.offset = offset;
  return error;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero takes no further digits, so "01" stops at index 1 and fails the final length
  // test.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A byte as it appears in a syntax error: 'x', '\'', '\x01'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // Printable ASCII is shown as it is. Bytes from 0x7f up end in the default case below as hex, so
  // 0xff becomes '\xff'.
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", char(c));
  switch (c) {
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    default:
      return fmt::format("'\\x{:02x}'", c);
  }
}

// Finds the first syntax error of a text with exact offsets and readable messages. Used once
// the fast parser has refused a text, and to find where the first value of a stream ends, so it
// favours clarity over speed.
class SyntaxScanner {
 public:
  // With first_value_only the scan ends after the first complete value, as a stream decoder reads
  // it; whatever follows is not looked at (end() tells where the value ended).
  explicit SyntaxScanner(std::string_view text, bool first_value_only = false)
      : s_(text), first_value_only_(first_value_only) {}

  // Meaningful after Run has succeeded. In first-value mode it is the offset just behind the
  // value, before any whitespace.
  size_t end() const { return i_; }

  // Works with an explicit stack instead of recursion. The outer loop scans one value at i_; the
  // inner loop closes finished containers and steps over a comma to the next element. For
  // [1,{"a":2}] it pushes '[', reads 1, passes the comma, pushes '{', lets Key consume "a":, reads
  // 2, and then pops both containers.
  std::optional<JsonError> Run() {
    std::vector<char> stack;  // open containers
    SkipSpace();
    while (true) {
      // A value starts here.
      if (i_ == s_.size()) return Eof();
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // Allows kMaxJsonDepth open containers and refuses the next one, the same limit that Build
        // applies with the root at depth 1.
        if (stack.size() >= size_t(kMaxJsonDepth)) return Error(i_ + 1, "exceeded max depth");
        stack.push_back(c);
        ++i_;
        SkipSpace();
        if (i_ == s_.size()) return Eof();
        // An empty container is a complete value and goes on to the closing loop. Otherwise the
        // outer loop restarts with i_ on the first element, or behind the first key's colon.
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          stack.pop_back();
        } else if (c == '{') {
          if (auto e = Key()) return e;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (auto e = String()) return e;
      } else if (c == '-' || IsAsciiDigit(c)) {
        if (auto e = Number()) return e;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (auto e = Literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return e;
      } else {
        return Invalid("looking for beginning of value");
      }
      // After a complete value: close containers or move to the next element.
      while (true) {
        // Tested before whitespace is skipped, so that end() stays directly behind the value and
        // nothing after it is examined.
        if (stack.empty() && first_value_only_) return std::nullopt;
        SkipSpace();
        if (stack.empty()) {
          if (i_ < s_.size()) return Invalid("after top-level value");
          return std::nullopt;
        }
        if (i_ == s_.size()) return Eof();
        const char d = s_[i_];
        if (stack.back() == '{') {
          if (d == '}') {
            ++i_;
            stack.pop_back();
            continue;
          }
          if (d != ',') return Invalid("after object key:value pair");
          ++i_;
          SkipSpace();
          // A key is required after the comma, so {"a":1,} fails here on the brace. In an array
          // the value scan at the top of the outer loop rejects [1,] in the same way.
          if (auto e = Key()) return e;
          break;
        }
        if (d == ']') {
          ++i_;
          stack.pop_back();
          continue;
        }
        if (d != ',') return Invalid("after array element");
        ++i_;
        SkipSpace();
        break;
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  JsonError Error(size_t offset, std::string message) const {
    return SyntaxError(std::move(message), offset);
  }
  // A stream decoder names an input that ends inside a value as such.
  JsonError Eof() const {
    return Error(s_.size(), first_value_only_ ? "unexpected EOF" : "unexpected end of JSON input");
  }
  JsonError Invalid(std::string_view context) const {
    // i_ must be inside the text, as its byte is quoted. The offset counts the bytes up to and
    // including the bad one: for "[x" the index is 1 and the offset 2.
    return Error(i_ + 1, fmt::format("invalid character {} {}", QuoteChar(s_[i_]), context));
  }

  // An object key and its colon.
  std::optional<JsonError> Key() {
    // Callers skip whitespace first. On success i_ is on the first byte after the colon that is
    // not blank, or at the end of the text, which Run reports as an unexpected end.
    if (i_ == s_.size()) return Eof();
    if (s_[i_] != '"') return Invalid("looking for beginning of object key string");
    if (auto e = String()) return e;
    SkipSpace();
    if (i_ == s_.size()) return Eof();
    if (s_[i_] != ':') return Invalid("after object key");
    ++i_;
    SkipSpace();
    return std::nullopt;
  }

  // Entered with i_ on the opening quote, which the loop's first increment steps over; on success
  // i_ is just past the closing quote.
  std::optional<JsonError> String() {
    for (++i_; i_ < s_.size(); ++i_) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        if (++i_ == s_.size()) return Eof();
        const char e = s_[i_];
        // Only the four hex digits are checked. Surrogates that do not form a pair are accepted
        // here, in line with MendLoneSurrogates.
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i_ == s_.size()) return Eof();
            if (!IsHex(s_[i_])) return Invalid("in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Invalid("in string escape code");
        }
      } else if (c >= 0x80) {
        const size_t n = Utf8Length(i_);
        if (n == 0) return Error(i_ + 1, "invalid UTF-8 in string literal");
        // The loop increment adds the last byte: a three-byte character moves i_ by two here and
        // by one there.
        i_ += n - 1;
      }
    }
    return Eof();
  }

  // Returns the length of a well-formed multi-byte character, or 0. The second byte has a narrower
  // range after four lead bytes: E0 and F0 would otherwise allow overlong forms, ED would allow
  // surrogates, and F4 would allow values above U+10FFFF. For example, E2 82 AC gives 3, while ED
  // A0 80 gives 0.
  size_t Utf8Length(size_t i) const {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s_[i + k]); };
    // The bounds test comes before the read, so a character cut off by the end of the text yields
    // 0 and is not read past the end.
    const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i + k < s_.size() && byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned char c = byte(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF)
      return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
    if (c >= 0xF0 && c <= 0xF4)
      return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3) ? 4
                                                                                             : 0;
    return 0;
  }

  // Consumes the longest number and leaves i_ on the byte behind it; the caller judges that byte.
  // For "01" only the zero is taken, and the 1 is then reported as an invalid character after the
  // top-level value.
  std::optional<JsonError> Number() {
    const auto digits = [&]() -> std::optional<JsonError> {
      while (i_ < s_.size() && IsAsciiDigit(s_[i_])) ++i_;
      return std::nullopt;
    };
    if (s_[i_] == '-') {
      if (++i_ == s_.size()) return Eof();
      if (!IsAsciiDigit(s_[i_])) return Invalid("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      digits();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      if (++i_ == s_.size()) return Eof();
      if (!IsAsciiDigit(s_[i_])) return Invalid("after decimal point in numeric literal");
      digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      if (++i_ == s_.size()) return Eof();
      if (s_[i_] == '+' || s_[i_] == '-') {
        if (++i_ == s_.size()) return Eof();
      }
      if (!IsAsciiDigit(s_[i_])) return Invalid("in exponent of numeric literal");
      digits();
    }
    return std::nullopt;
  }

  // Run has already matched the first letter, so the comparison starts at the second. "nul!"
  // gives: invalid character '!' in literal null (expecting 'l').
  std::optional<JsonError> Literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (++i_ == s_.size()) return Eof();
      if (s_[i_] != word[k]) {
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k])));
      }
    }
    ++i_;
    return std::nullopt;
  }

  std::string_view s_;
  bool first_value_only_;
  size_t i_ = 0;
};

bool IsSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-16 unit of a "\uXXXX" escape at `at`, or nullopt when there is none.
std::optional<uint32_t> EscapedUnit(std::string_view text, size_t at) {
  // The length is tested first, so callers may pass a position at or beyond the end of the text,
  // as the look-ahead for a second escape does.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    if (!IsHex(text[k])) return std::nullopt;
    // Setting bit 0x20 turns an upper-case hex letter into lower case, so 'D' and 'd' both give
    // 13.
    unit =
        unit * 16 + uint32_t(IsAsciiDigit(text[k]) ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// JSON allows a "\u" escape of a surrogate that is not part of a pair; it reads as U+FFFD.
// simdjson refuses such strings, so it is given a copy in which each of these escapes is replaced
// by "\ufffd", which has the same length: offsets and raw tokens stay those of the body. nullopt
// when the body has none.
std::optional<std::string> MendLoneSurrogates(std::string_view text) {
  std::optional<std::string> mended;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      in_string = !in_string;
    } else if (in_string && text[i] == '\\') {
      const std::optional<uint32_t> unit = EscapedUnit(text, i);
      if (!unit || !IsSurrogate(*unit)) {
        ++i;  // the escaped character, whatever it is
        continue;
      }
      const std::optional<uint32_t> next = EscapedUnit(text, i + 6);
      if (IsHighSurrogate(*unit) && next && IsLowSurrogate(*next)) {
        i += 11;  // a pair
        continue;
      }
      if (!mended) mended.emplace(text);
      mended->replace(i, 6, "\\ufffd");
      i += 5;
    }
  }
  return mended;
}

}  // namespace

// Walks a simdjson On-Demand document once, touching every value so that the whole text is
// validated, and copies it into JsonNodes.
class JsonTreeBuilder {
 public:
  // `parsed` is the text simdjson iterates; `body` the text raw tokens point into (the same, or
  // the body a mended copy was made from).
  JsonTreeBuilder(od::document& doc, std::string_view parsed, std::string_view body,
                  size_t max_values)
      : doc_(doc),
        base_(parsed.data()),
        body_(body.data()),
        size_(parsed.size()),
        values_left_(max_values) {}

  // The text holds more values than allowed; the tree is incomplete.
  bool TooManyValues() const { return too_many_; }

  // False means the text was refused or the value limit was hit; TooManyValues tells which.
  bool BuildRoot(JsonNode& root) {
    od::json_type type;
    if (!CountValue()) return false;
    if (doc_.type().get(type)) return false;
    if (type == od::json_type::array || type == od::json_type::object) {
      od::value value;
      if (doc_.get_value().get(value)) return false;
      values_left_++;  // Build counts the root again
      if (!Build(value, root, 1)) return false;
    } else {
      // simdjson does not hand out a scalar root as a value, so its token and text are read
      // through the document itself.
      std::string_view raw;
      if (doc_.raw_json_token().get(raw)) return false;
      root.offset_ = size_t(raw.data() - base_);
      root.raw_ = InBody(TrimRight(raw));
      if (type == od::json_type::string) {
        std::string_view text;
        if (doc_.get_string().get(text)) return false;
        // The unescaped text lies in the parser's own string buffer, which ends with BuildTree, so
        // the node has to keep a copy.
        root.text_ = text;
      }
      // A scalar root is never stepped over, so check the rest of the text directly: its raw
      // token runs up to the next token, or to the end when there is none.
      return Scalar(type, root) && raw.data() + raw.size() == base_ + size_;
    }
    // Nothing but whitespace may follow the root value.
    const char* next = nullptr;
    return doc_.current_location().get(next) == simdjson::OUT_OF_BOUNDS;
  }

 private:
  // Fills `out` recursively, with the root at depth 1. A failure at any level returns false
  // through all callers and leaves a partial tree that must not be used.
  bool Build(od::value value, JsonNode& out, int depth) {
    if (!CountValue()) return false;
    od::json_type type;
    if (value.type().get(type)) return false;
    // Taken before the value is consumed, since On-Demand only moves forward. For a container just
    // the start of this token is used; ContainerRaw finds the end later.
    const std::string_view token = value.raw_json_token();
    out.offset_ = size_t(token.data() - base_);
    switch (type) {
      case od::json_type::array: {
        if (depth > kMaxJsonDepth) return false;
        out.type_ = JsonType::kArray;
        od::array array;
        if (value.get_array().get(array)) return false;
        for (auto element : array) {
          od::value v;
          if (element.get(v)) return false;
          // The reference to the new child stays valid during the recursive call, which adds to
          // the child's own vector and not to this one.
          out.children_.emplace_back();
          if (!Build(v, out.children_.back(), depth + 1)) return false;
        }
        out.raw_ = ContainerRaw(token.data());
        return true;
      }
      case od::json_type::object: {
        if (depth > kMaxJsonDepth) return false;
        out.type_ = JsonType::kObject;
        od::object object;
        if (value.get_object().get(object)) return false;
        for (auto member : object) {
          od::field field;
          if (std::move(member).get(field)) return false;
          std::string_view key;
          if (field.unescaped_key().get(key)) return false;
          // The key is read before its value because iteration is forward only. Keys and children
          // grow together, so keys_[i] belongs to children_[i]; the lookups depend on that.
          out.keys_.emplace_back(key);
          out.children_.emplace_back();
          if (!Build(field.value(), out.children_.back(), depth + 1)) return false;
        }
        out.raw_ = ContainerRaw(token.data());
        return true;
      }
      case od::json_type::string: {
        std::string_view text;
        if (value.get_string().get(text)) return false;
        out.text_ = text;
        break;
      }
      default:
        break;
    }
    // The token can include blanks up to the next one: in [12 ,3] the first element's token is "12
    // ", and trimming gives "12".
    out.raw_ = InBody(TrimRight(token));
    return Scalar(type, out);
  }

  // Checks a scalar's raw text and sets its type; simdjson leaves numbers and literals to us.
  bool Scalar(od::json_type type, JsonNode& out) {
    switch (type) {
      case od::json_type::string:
        out.type_ = JsonType::kString;
        // The size test refuses a single quote character, which would otherwise pass as its own
        // closing quote.
        return out.raw_.size() >= 2 && out.raw_.back() == '"';
      case od::json_type::number:
        out.type_ = JsonType::kNumber;
        // Catches forms such as 01 or 1x, which the walk itself has not checked.
        return IsJsonNumber(out.raw_);
      case od::json_type::boolean:
        out.type_ = JsonType::kBool;
        out.bool_value_ = out.raw_ == "true";
        return out.raw_ == "true" || out.raw_ == "false";
      case od::json_type::null:
        out.type_ = JsonType::kNull;
        return out.raw_ == "null";
      default:
        return false;
    }
  }

  // After a container has been iterated the parser stands on the token that follows it; the
  // container ends at the last non-blank byte before that.
  std::string_view ContainerRaw(const char* begin) {
    const char* end = base_ + size_;
    const char* next = nullptr;
    // In {"a": [1] , "b": 2} the parser stands on the comma after the inner array, so the slice
    // "[1] " is trimmed to "[1]". When no position is available, as after the root container, the
    // end of the text is used.
    if (!doc_.current_location().get(next) && next >= begin && next <= end) end = next;
    return InBody(TrimRight(std::string_view(begin, size_t(end - begin))));
  }

  // Carries a slice over by its offset, which works because both texts have the same length. A
  // node's raw text therefore shows the original escape, while its unescaped text has U+FFFD.
  std::string_view InBody(std::string_view parsed) const {
    return std::string_view(body_ + (parsed.data() - base_), parsed.size());
  }

  // Containers count as well as their elements, but keys do not. With a limit of 2, [1,2] uses it
  // up on the array and the 1, and the 2 sets the flag.
  bool CountValue() {
    if (values_left_ == 0) {
      too_many_ = true;
      return false;
    }
    --values_left_;
    return true;
  }

  od::document& doc_;
  const char* base_;
  const char* body_;
  size_t size_;
  size_t values_left_;
  bool too_many_ = false;
};

namespace {

// An empty text counts as blank too.
bool IsBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), IsSpace); }

// kRefused lets ParseJson go on to its next attempt, while kTree and kTooManyValues settle the
// result.
enum class Built { kTree, kRefused, kTooManyValues };

// Builds the document's tree with simdjson from `parsed` (the body or its mended copy).
Built BuildTree(const simdjson::padded_string& parsed, const simdjson::padded_string& body,
                size_t max_values, JsonNode& root) {
  // The parser allows a little more depth than we do, so that our own limit is the one hit.
  od::parser parser;
  od::document doc;
  if (parser.allocate(parsed.size(), kMaxJsonDepth + 8) || parser.iterate(parsed).get(doc)) {
    return Built::kRefused;
  }
  JsonTreeBuilder builder(doc, parsed, body, max_values);
  if (builder.BuildRoot(root)) return Built::kTree;
  return builder.TooManyValues() ? Built::kTooManyValues : Built::kRefused;
}

}  // namespace

JsonResult<JsonDocument> ParseJson(std::string_view text) {
  return ParseJson(text, std::numeric_limits<size_t>::max());
}

JsonResult<JsonDocument> ParseJson(std::string_view text, size_t max_values) {
  if (IsBlank(text)) return std::unexpected(SyntaxError("EOF", 0));
  JsonDocument document;
  document.buffer_ = std::make_unique<JsonDocument::Buffer>();
  JsonDocument::Buffer& buffer = *document.buffer_;
  buffer.text = simdjson::padded_string(text);
  auto built = [&](Built b) -> std::optional<JsonResult<JsonDocument>> {
    if (b == Built::kTree) return std::move(document);
    if (b == Built::kTooManyValues) {
      JsonError error;
      error.message = fmt::format("the JSON holds more than {} values", max_values);
      return std::unexpected(std::move(error));
    }
    return std::nullopt;
  };
  if (auto done = built(BuildTree(buffer.text, buffer.text, max_values, document.root_)))
    return std::move(*done);
  if (auto mended = MendLoneSurrogates(text)) {
    buffer.mended = simdjson::padded_string(*mended);
    document.root_ = JsonNode();
    if (auto done = built(BuildTree(buffer.mended, buffer.text, max_values, document.root_)))
      return std::move(*done);
  }
  if (auto error = SyntaxScanner(text).Run()) return std::unexpected(std::move(*error));
  // Both parsers should agree; if only the fast one objects, still refuse the text.
  return std::unexpected(SyntaxError("invalid JSON", 0));
}

JsonResult<JsonDocument> ParseJsonStream(std::string_view text) {
  if (IsBlank(text)) return std::unexpected(SyntaxError("EOF", 0));
  SyntaxScanner first_value(text, /*first_value_only=*/true);
  if (auto error = first_value.Run()) return std::unexpected(std::move(*error));
  return ParseJson(text.substr(0, first_value.end()));
}

// --- JsonNode -----------------------------------------------------------------------------

JsonNode JsonNode::MakeString(std::string text) {
  JsonNode node;
  node.type_ = JsonType::kString;
  // Marks text that did not come from a JSON string. AsInteger and AsBool convert such text,
  // whereas they refuse a JSON string with a type error.
  node.textual_ = true;
  node.text_ = std::move(text);
  return node;
}

JsonNode JsonNode::MakeArray(std::vector<JsonNode> elements) {
  JsonNode node;
  node.type_ = JsonType::kArray;
  node.children_ = std::move(elements);
  return node;
}

JsonNode JsonNode::MakeObject() {
  JsonNode node;
  node.type_ = JsonType::kObject;
  return node;
}

// The returned reference is valid until the next element is added, which may move the vector's
// storage. The node's type is not checked.
JsonNode& JsonNode::Append(JsonNode element) {
  children_.push_back(std::move(element));
  return children_.back();
}

// Repeated keys are all stored; the lookups search from the back, so the latest one wins.
JsonNode& JsonNode::AddMember(std::string key, JsonNode value) {
  keys_.push_back(std::move(key));
  children_.push_back(std::move(value));
  return children_.back();
}

std::string_view JsonNode::Raw() const {
  // Textual nodes have no raw token and give their plain text without quotes. Arrays and objects
  // put together by hand give an empty view.
  if (textual_) return text_;
  if (raw_.empty() && type_ == JsonType::kNull) return "null";
  return raw_;
}

const char* JsonTypeName(JsonType type) {
  switch (type) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "bool";
    case JsonType::kNumber:
      return "number";
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
  }
  return "value";
}

namespace {

JsonError OtherError(std::string message) {
  JsonError error;
  error.message = std::move(message);
  return error;
}

JsonError TextError(std::string_view text, std::string_view reason) {
  return OtherError(fmt::format("parsing \"{}\": {}", text, reason));
}

// Parses an integer written as text in a form field: optional sign, decimal digits.
template <class T>
JsonResult<T> ParseTextInteger(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus sign, so a plus has to be removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (std::is_unsigned_v<T> && !digits.empty() && digits.front() == '-') {
    return std::unexpected(TextError(text, "invalid syntax"));
  }
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the general failure so that 2147483648 read as int32 is reported as out of range
  // and not as bad syntax.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(TextError(text, "value out of range"));
  }
  // Parsing stops at the first foreign character: "12x" yields 12 with the end before the x, and
  // is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::unexpected(TextError(text, "invalid syntax"));
  }
  return value;
}

// Converts a JSON number to a double; only a magnitude beyond the double range fails
// (underflow gives zero or a subnormal, as usual).
std::optional<double> NumberToDouble(std::string_view raw) {
  double value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars reports overflow and underflow alike, so strtod decides: 1e400 becomes infinity and
  // fails, 1e-400 becomes 0 and is accepted. The copy supplies the terminating null that a view
  // lacks.
  const std::string copy(raw);
  value = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace

const JsonNode* JsonNode::Find(std::string_view key) const {
  if (type_ != JsonType::kObject) return nullptr;
  for (size_t i = keys_.size(); i-- > 0;) {
    if (AsciiEqualsIgnoreCase(keys_[i], key)) return &children_[i];
  }
  return nullptr;
}

const JsonNode* JsonNode::FindNonNull(std::string_view key) const {
  if (type_ != JsonType::kObject) return nullptr;
  for (size_t i = keys_.size(); i-- > 0;) {
    if (!children_[i].IsNull() && AsciiEqualsIgnoreCase(keys_[i], key)) return &children_[i];
  }
  return nullptr;
}

JsonError JsonNode::TypeError(std::string_view expected, std::string_view field) const {
  return TypeError(expected, field, JsonTypeName(type_));
}

JsonError JsonNode::TypeError(std::string_view expected, std::string_view field,
                              std::string got) const {
  const bool container = type_ == JsonType::kArray || type_ == JsonType::kObject;
  JsonError error;
  error.kind = JsonError::Kind::kType;
  // A container is reported just past its opening bracket, a scalar just past its last byte. In
  // {"a":12} the number starts at offset 5 and is reported at 7.
  error.offset = container ? offset_ + 1 : offset_ + raw_.size();
  error.expected = expected;
  error.got = std::move(got);
  error.field = field;
  return error;
}

JsonResult<void> JsonNode::ExpectRecord(std::string_view type) const {
  // Null and textual nodes pass as records without members, because the lookups return nullptr for
  // anything that is not an object.
  if (type_ == JsonType::kObject || type_ == JsonType::kNull || textual_) return {};
  return std::unexpected(TypeError(type, ""));
}

// Null reads as the empty string. Numbers and booleans are refused, not converted to text.
JsonResult<std::string> JsonNode::AsString(std::string_view field) const {
  if (type_ == JsonType::kNull) return std::string();
  if (type_ == JsonType::kString) return text_;
  return std::unexpected(TypeError("string", field));
}

// Shared by the three integer readers; `expected` is the type name used in error messages. Null
// gives zero.
template <class T>
JsonResult<T> JsonNode::AsInteger(std::string_view expected, std::string_view field) const {
  switch (type_) {
    case JsonType::kNull:
      return T{};
    case JsonType::kNumber: {
      T value{};
      const auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), value);
      // The whole token must be an integer in T's range. 1.0 and 1e3 stop at the '.' and the 'e'
      // and are refused, as is -1 for an unsigned type.
      if (ec != std::errc() || end != raw_.data() + raw_.size()) {
        return std::unexpected(TypeError(expected, field, "number " + std::string(raw_)));
      }
      return value;
    }
    case JsonType::kString:
      if (textual_) {
        // An empty form field counts as zero; other text must be a complete integer.
        if (text_.empty()) return T{};
        return ParseTextInteger<T>(text_);
      }
      [[fallthrough]];
    default:
      return std::unexpected(TypeError(expected, field));
  }
}

JsonResult<int64_t> JsonNode::AsInt64(std::string_view field) const {
  return AsInteger<int64_t>("int64", field);
}
JsonResult<uint64_t> JsonNode::AsUint64(std::string_view field) const {
  return AsInteger<uint64_t>("uint64", field);
}
JsonResult<int32_t> JsonNode::AsInt32(std::string_view field) const {
  return AsInteger<int32_t>("int32", field);
}

JsonResult<bool> JsonNode::AsBool(std::string_view field) const {
  if (type_ == JsonType::kNull) return false;
  if (type_ == JsonType::kBool) return bool_value_;
  if (type_ == JsonType::kString && textual_) {
    static constexpr std::string_view k_true[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view k_false[] = {"", "0", "f", "F", "FALSE", "false", "False"};
    for (std::string_view t : k_true) {
      if (text_ == t) return true;
    }
    for (std::string_view f : k_false) {
      if (text_ == f) return false;
    }
    return std::unexpected(TextError(text_, "invalid syntax"));
  }
  return std::unexpected(TypeError("bool", field));
}

JsonResult<Decimal> JsonNode::AsDecimal(std::string_view) const {
  Result<Decimal> parsed;
  switch (type_) {
    case JsonType::kNull:
      return Decimal();
    case JsonType::kString:
      // Only an empty form field becomes the default value; an empty JSON string still goes to the
      // parser. JSON strings are accepted here, so "12.50" in quotes can be read as well.
      if (textual_ && text_.empty()) return Decimal();
      parsed = Decimal::Parse(text_);
      break;
    default:
      // Numbers are parsed from their original digits, without a detour through double that could
      // round them. Booleans and containers also reach the parser as raw text.
      parsed = Decimal::Parse(Raw());
  }
  if (!parsed) return std::unexpected(OtherError(std::move(parsed.error().message)));
  return std::move(*parsed);
}

// Copies the subtree recursively. The first element that fails ends the whole conversion, and its
// error names the field passed in, not the nested key.
JsonResult<JsonValue> JsonNode::ToValue(std::string_view field) const {
  switch (type_) {
    case JsonType::kNull:
      return JsonValue();
    case JsonType::kBool:
      return JsonValue(bool_value_);
    case JsonType::kString:
      return JsonValue(text_);
    case JsonType::kNumber: {
      // Integers beyond 2^53 can lose precision here: 9007199254740993 becomes 9007199254740992.
      const std::optional<double> number = NumberToDouble(raw_);
      if (!number) {
        return std::unexpected(TypeError("float64", field, "number " + std::string(raw_)));
      }
      return JsonValue(*number);
    }
    case JsonType::kArray: {
      JsonValue::Array array;
      array.reserve(children_.size());
      for (const JsonNode& element : children_) {
        auto v = element.ToValue(field);
        if (!v) return v;
        array.push_back(std::move(*v));
      }
      return JsonValue(std::move(array));
    }
    case JsonType::kObject: {
      JsonValue::Object object;
      for (size_t i = 0; i < children_.size(); ++i) {
        auto v = children_[i].ToValue(field);
        if (!v) return v;
        // A repeated key keeps its last value.
        object.insert_or_assign(keys_[i], std::move(*v));
      }
      return JsonValue(std::move(object));
    }
  }
  return JsonValue();
}

JsonResult<std::optional<JsonValue>> JsonNode::AsValue(std::string_view field) const {
  JsonResult<std::optional<JsonValue>> result;
  // The default result is a success holding an empty optional, so a null at the top means no
  // value. Nulls nested deeper are kept as default JsonValue entries by ToValue.
  if (type_ == JsonType::kNull) return result;
  auto value = ToValue(field);
  if (value) {
    result->emplace(std::move(*value));
  } else {
    result = std::unexpected(std::move(value.error()));
  }
  return result;
}

}  // namespace kvitra
