/*
 * Turns JsonNode values into C++ values, list views and records, passing any failure back as a
 * JsonError. The scalar readers lean on the node's typed getters, while lists and records check
 * the node's shape themselves and report a wrong one through MismatchError. As an error travels
 * outward, Located builds its JSON Pointer.
 */
#include "core/json_record.h"

#include <fmt/format.h>

namespace kvitra {
namespace {

// JSON objects always keep their raw text, so an object without one was built in code.
bool BuiltInCode(const JsonNode& node) {
  return node.Textual() || (node.IsObject() && node.Raw().empty());
}

}  // namespace

std::string UnmarshalText(const JsonNode& node, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(node.Type()),
                     type);
}

JsonError MismatchError(const JsonNode& node, const JsonAt& at, std::string_view type) {
  // This form carries the field path and the value's offset; the one below has only a message, its
  // offset staying 0.
  if (at.rules.mismatch == JsonMismatch::kNamesField) return node.TypeError(type, at.path);
  JsonError error;
  error.kind = JsonError::Kind::kOther;
  error.message = UnmarshalText(node, type);
  return error;
}

bool IsEmptyElement(const JsonNode& node, const JsonRules& rules) {
  return rules.xml_elements && node.Textual() && node.StringValue().empty();
}

JsonRead Located(JsonRead read, std::string_view step) {
  if (read) return read;
  std::string escaped = "/";
  for (char c : step) {
    if (c == '~') {
      escaped += "~0";
    } else if (c == '/') {
      escaped += "~1";
    } else {
      escaped += c;
    }
  }
  // Steps go in front because the innermost caller adds its own first: "a/b", then "items", gives
  // "/items/a~1b".
  read.error().pointer.insert(0, escaped);
  return read;
}

JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::string& out) {
  return AssignRead(node.AsString(at.path), out);
}

JsonRead ReadValue(const JsonNode& node, const JsonAt& at, int64_t& out) {
  return AssignRead(node.AsInt64(at.path), out);
}

JsonRead ReadValue(const JsonNode& node, const JsonAt& at, int32_t& out) {
  return AssignRead(node.AsInt32(at.path), out);
}

JsonRead ReadValue(const JsonNode& node, const JsonAt& at, uint64_t& out) {
  return AssignRead(node.AsUint64(at.path), out);
}

JsonRead ReadValue(const JsonNode& node, const JsonAt& at, bool& out) {
  return AssignRead(node.AsBool(at.path), out);
}

JsonResult<std::span<const JsonNode>> ListElements(const JsonNode& node, const JsonAt& at,
                                                   std::string_view type) {
  if (node.IsArray()) return std::span<const JsonNode>(node.Elements());
  // A lone XML element counts as a list of one. The span points at the node itself, so the node
  // must outlive it.
  if (at.rules.xml_elements && BuiltInCode(node)) return std::span<const JsonNode>(&node, 1);
  return std::unexpected(MismatchError(node, at, type));
}

// Null and an empty XML element set neither an object nor an error here.
JsonRecord::JsonRecord(const JsonNode& node, const JsonAt& at, std::string_view type)
    : rules_(at.rules) {
  if (node.IsObject()) {
    object_ = &node;
  } else if (!node.IsNull() && !IsEmptyElement(node, at.rules)) {
    result_ = std::unexpected(MismatchError(node, at, type));
  }
}

}  // namespace kvitra
