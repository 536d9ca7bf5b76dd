// Reading JSON records (objects with named fields) onto structs, field by field: the posted
// documents and the answers of peers alike.
//
// A field type is read by a ReadValue overload; those of core are here, others sit next to their
// type, in its namespace, where argument-dependent lookup finds them. A type read as a list
// element or map value also names itself for type errors with a ValueTypeName overload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"

namespace kvitra {

// How a value of the wrong JSON type is reported where a record, list or map was wanted.
enum class JsonMismatch {
  // A kType error naming the dotted field path, as posted documents report it.
  kNamesField,
  // The decoder's "json: cannot unmarshal <type> into value of type <T>" (kOther), as the faults
  // of peers' answers are reported.
  kNamesValue,
};

// What one reading follows. Set where the reading starts; every value inside inherits it.
struct JsonRules {
  JsonMismatch mismatch;
  // XML and form bodies arrive as nodes built in code: an element without content reads as null
  // (a record or map stays as it is) and a single element where a list was wanted as a list of
  // one. Peers answer in JSON only.
  bool xml_elements;
};

inline constexpr JsonRules kPostedRules{JsonMismatch::kNamesField, /*xml_elements=*/true};
inline constexpr JsonRules kAnswerRules{JsonMismatch::kNamesValue, /*xml_elements=*/false};

// Where a value is read: the dotted field path that type errors name, and the rules.
struct JsonAt {
  std::string_view path;
  JsonRules rules;
};

using JsonRead = JsonResult<void>;

// "json: cannot unmarshal <JSON type> into value of type <type>".
std::string UnmarshalText(const JsonNode& node, std::string_view type);
// The error for `node` where a record, list or map named `type` was wanted, as the rules ask.
JsonError MismatchError(const JsonNode& node, const JsonAt& at, std::string_view type);
// An XML element without content, where the rules read such elements.
bool IsEmptyElement(const JsonNode& node, const JsonRules& rules);
// Puts one step of the way to a faulty value in front of its JSON Pointer (escaped as RFC 6901
// says), as the error travels out of the value.
JsonRead Located(JsonRead read, std::string_view step);

template <class T>
JsonRead AssignRead(JsonResult<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Scalars with the decoder's semantics: null gives the empty value.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::string& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, int64_t& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, int32_t& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, uint64_t& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, bool& out);
// null gives no value.
template <class T>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::optional<T>& out);
// null gives an empty list.
template <class T>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::vector<T>& out);
// null, and an empty element, give no map; a repeated key keeps its last value.
template <class V>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at,
                   std::optional<std::map<std::string, V>>& out);

constexpr std::string_view ValueTypeName(std::type_identity<std::string>) { return "string"; }
constexpr std::string_view ValueTypeName(std::type_identity<int64_t>) { return "int64"; }

template <class T>
std::string ListTypeName() {
  return "[]" + std::string(ValueTypeName(std::type_identity<T>{}));
}

// The elements of a list value: an array's, or a single element's own where the rules read
// elements. Any other value is a mismatch of the list type `type`.
JsonResult<std::span<const JsonNode>> ListElements(const JsonNode& node, const JsonAt& at,
                                                   std::string_view type);

// Reads each element into a new value of `out`; a null element leaves its value empty.
template <class T>
JsonRead ReadElements(std::span<const JsonNode> elements, const JsonAt& at, std::vector<T>& out) {
  out.clear();
  out.reserve(elements.size());
  for (const JsonNode& element : elements) {
    const std::string index = std::to_string(out.size());
    if (auto read = ReadValue(element, at, out.emplace_back()); !read)
      return Located(std::move(read), index);
  }
  return {};
}

// Reads the members of one record, field by field, until the first error: unknown keys are
// passed over, keys match without regard to letter case (the last of repeated keys counts) and
// an absent key leaves its field as it is. Null, and an empty element, leave the whole record as
// it is.
//
//   return JsonRecord(node, at, "KeyData").Field("id", k.id).Field("key", k.key).Done();
class JsonRecord {
 public:
  JsonRecord(const JsonNode& node, const JsonAt& at, std::string_view type);

  // `path` is the field's dotted path, which type errors name; its key is the last part.
  template <class T>
  JsonRecord& Field(std::string_view path, T& out) {
    if (object_ == nullptr || !result_) return *this;
    const size_t dot = path.rfind('.');
    const std::string_view key = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (const JsonNode* member = object_->Find(key); member != nullptr)
      result_ = Located(ReadValue(*member, JsonAt{path, rules_}, out), key);
    return *this;
  }

  JsonRead Done() { return std::move(result_); }

 private:
  const JsonNode* object_ = nullptr;
  JsonRules rules_;
  JsonRead result_;
};

// Reads a peer's whole answer, of at most `max_values` JSON values, under kAnswerRules. Every
// fault, malformed JSON too, is an Error with the decoder's one-line text.
template <class T>
Result<T> DecodeAnswer(std::string_view body, size_t max_values) {
  auto document = ParseJson(body, max_values);
  if (!document) return Fail(document.error().Text());
  T out{};
  if (auto read = ReadValue(document->Root(), JsonAt{"", kAnswerRules}, out); !read)
    return Fail(read.error().Text());
  return out;
}

template <class T>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::optional<T>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  return ReadValue(node, at, out.emplace());
}

template <class T>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::vector<T>& out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  auto elements = ListElements(node, at, ListTypeName<T>());
  if (!elements) return std::unexpected(std::move(elements.error()));
  return ReadElements(*elements, at, out);
}

template <class V>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at,
                   std::optional<std::map<std::string, V>>& out) {
  if (node.IsNull() || IsEmptyElement(node, at.rules)) {
    out.reset();
    return {};
  }
  if (!node.IsObject()) {
    return std::unexpected(MismatchError(
        node, at, "map[string]" + std::string(ValueTypeName(std::type_identity<V>{}))));
  }
  std::map<std::string, V> map;
  for (size_t i = 0; i < node.Elements().size(); ++i) {
    V value{};
    if (auto read = ReadValue(node.Elements()[i], at, value); !read)
      return Located(std::move(read), node.Keys()[i]);
    map.insert_or_assign(node.Keys()[i], std::move(value));
  }
  out = std::move(map);
  return {};
}

}  // namespace kvitra
