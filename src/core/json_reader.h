// Reading JSON bodies into a tree of nodes that keeps every value's raw text and offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.h"
#include "core/error.h"
#include "core/json_value.h"

namespace kvitra {

struct JsonError {
  enum class Kind {
    kSyntax,  // malformed JSON: `offset` and `message`
    kType,    // a value of the wrong JSON type: `expected`, `got`, `field`, `offset`
    kOther,   // anything else (bad decimal text, bad number text in a form field): `message`
  };
  Kind kind = Kind::kOther;
  std::string message;
  // kSyntax: bytes read when the error was found (the bad byte included; the input length for
  // a premature end). kType: the byte just after a scalar, just after the opening bracket of an
  // array or object.
  size_t offset = 0;
  std::string expected;  // "string", "int64", "uint64", "int32", "bool", "float64"
  std::string got;       // "number", "number 1.5", "string", "bool", "array", "object"
  std::string field;     // dotted field path given by the caller
  // Filled by record readers on the way out: a stable name of the fault (empty: by kind) and
  // the JSON Pointer of the value at fault.
  std::string code;
  std::string pointer;

  // The decoder's own one-line text: the message, or for type errors
  // "cannot unmarshal <got> into field <field> of type <expected>".
  std::string Text() const;
};

template <class T>
using JsonResult = Result<T, JsonError>;

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object", as type errors name them.
const char* JsonTypeName(JsonType type);

// One value of a JSON document, or of a form/XML body converted to the same shape.
//
// Nodes read from JSON point into their JsonDocument's buffer (Raw()), so they must not
// outlive it. Nodes built in code own everything they hold; their string scalars are
// "textual": the typed getters accept numbers and booleans written as text in them, as form
// fields and XML elements carry them.
class JsonNode {
 public:
  JsonNode() = default;  // null

  static JsonNode MakeNull() { return JsonNode(); }
  static JsonNode MakeString(std::string text);  // textual
  static JsonNode MakeArray(std::vector<JsonNode> elements = {});
  static JsonNode MakeObject();
  // Building in code: append an element to an array, a member to an object.
  JsonNode& Append(JsonNode element);
  JsonNode& AddMember(std::string key, JsonNode value);

  JsonType Type() const { return type_; }
  bool IsNull() const { return type_ == JsonType::kNull; }
  bool IsString() const { return type_ == JsonType::kString; }
  bool IsArray() const { return type_ == JsonType::kArray; }
  bool IsObject() const { return type_ == JsonType::kObject; }
  bool Textual() const { return textual_; }

  // The value's text exactly as it stands in the body: strings with their quotes and escapes
  // ("VAT\u005fABLE" stays so), arrays and objects whole. For textual nodes the text itself;
  // for other nodes built in code "null" or empty.
  std::string_view Raw() const;
  // Byte offset of the value's first character in the body (0 for nodes built in code).
  size_t Offset() const { return offset_; }

  // Unescaped text of a string (empty for other types).
  const std::string& StringValue() const { return text_; }
  bool BoolValue() const { return bool_value_; }
  // Array elements, or object member values, in document order.
  const std::vector<JsonNode>& Elements() const { return children_; }
  // Object member keys (unescaped), parallel to Elements().
  const std::vector<std::string>& Keys() const { return keys_; }
  // The object member whose key equals `key` without regard to ASCII letter case; when several
  // match, the last one wins, as the last of repeated keys is the one that counts. nullptr if
  // none, or if this is not an object.
  const JsonNode* Find(std::string_view key) const;
  // Like Find, but passes over members whose value is null: decoding onto a record that already
  // holds values leaves a field as it is for null.
  const JsonNode* FindNonNull(std::string_view key) const;

  // Typed reading with the decoder's semantics: null gives the empty value ("", 0, false);
  // a value of another JSON type, or an integer out of range, is a kType error naming `field`.
  JsonResult<std::string> AsString(std::string_view field) const;
  JsonResult<int64_t> AsInt64(std::string_view field) const;
  JsonResult<uint64_t> AsUint64(std::string_view field) const;
  JsonResult<int32_t> AsInt32(std::string_view field) const;
  JsonResult<bool> AsBool(std::string_view field) const;
  // A JSON number or a string holding one (exponent allowed); null gives zero. Anything else,
  // including true, arrays and the empty string, is a kOther error with the decimal's message.
  JsonResult<Decimal> AsDecimal(std::string_view field) const;
  // A record (named fields) is read from an object. null, and the text of an XML element
  // without children, read as a record with no fields. Any other value is a kType error that
  // names `type` as the expected type, with no field.
  JsonResult<void> ExpectRecord(std::string_view type) const;
  // A data object value of any type; null gives no value. Numbers become doubles (a number
  // beyond the double range is a kType error, expected "float64").
  JsonResult<std::optional<JsonValue>> AsValue(std::string_view field) const;

  // The kType error for this value where a value of type `expected` was wanted, as the typed
  // getters give it; for readers of records and lists built on top of them.
  JsonError TypeError(std::string_view expected, std::string_view field) const;

 private:
  friend class JsonTreeBuilder;

  JsonError TypeError(std::string_view expected, std::string_view field, std::string got) const;
  JsonResult<JsonValue> ToValue(std::string_view field) const;
  template <class T>
  JsonResult<T> AsInteger(std::string_view expected, std::string_view field) const;

  JsonType type_ = JsonType::kNull;
  bool textual_ = false;
  bool bool_value_ = false;
  size_t offset_ = 0;
  std::string_view raw_;
  std::string text_;
  std::vector<JsonNode> children_;
  std::vector<std::string> keys_;
};

// A parsed body: the root node and the buffer its nodes point into. Movable, not copyable;
// moving keeps the nodes valid (the buffer lives on the heap).
class JsonDocument {
 public:
  JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  const JsonNode& Root() const { return root_; }
  std::string_view Text() const;

 private:
  friend JsonResult<JsonDocument> ParseJson(std::string_view text, size_t max_values);

  // Reads the first JSON value of `text` the way a stream decoder does: whatever follows that value
  // is left unread, however malformed. An empty (or all-whitespace) text is the kSyntax error
  // "EOF"; a text that ends inside the first value is "unexpected EOF"; other errors as for
  // ParseJson.
  JsonResult<JsonDocument> ParseJsonStream(std::string_view text);
  struct Buffer;
  std::unique_ptr<Buffer> buffer_;
  JsonNode root_;
};

// Nesting deeper than this is refused as a syntax error, so hostile bodies cannot exhaust the
// stack.
inline constexpr int kMaxJsonDepth = 1024;

// Parses and validates the whole text: one JSON value, surrounded by nothing but whitespace.
// An empty (or all-whitespace) text is the kSyntax error "EOF" at offset 0; other malformed
// input is a kSyntax error with the offset and a message such as "invalid character 'x'
// looking for beginning of value" or "unexpected end of JSON input". Strings must be valid
// UTF-8; a "\u" escape of a lone surrogate reads as U+FFFD.
JsonResult<JsonDocument> ParseJson(std::string_view text);
// The same with at most `max_values` values (scalars, arrays and objects, the root included): a
// text with more is refused (kOther) before its tree grows further. For answers of peers, whose
// tree would otherwise take many times the text's size.
JsonResult<JsonDocument> ParseJson(std::string_view text, size_t max_values);

// Reads the first JSON value of `text` the way a stream decoder does: whatever follows that value
// is left unread, however malformed. An empty (or all-whitespace) text is the kSyntax error "EOF";
// a text that ends inside the first value is "unexpected EOF"; other errors as for ParseJson.
JsonResult<JsonDocument> ParseJsonStream(std::string_view text);

}  // namespace kvitra
