#include "sandbox/strict_reading.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.h"

namespace kvitra::sandbox {
namespace {

std::string Quoted(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) out += (out.empty() ? "\"" : ", \"") + k + "\"";
  return out;
}

}  // namespace

Status ExpectContentType(const web::RequestContext& ctx, std::string_view media_type) {
  std::string_view given = ctx.Header("Content-Type");
  std::string_view type = given.substr(0, given.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (AsciiLower(type) == media_type) return {};
  return Fail(fmt::format("Content-Type must be {}, not \"{}\"", media_type, given));
}

// Holds a reference to the node, which must outlive this object. taken_ runs parallel to the
// node's keys, one mark for each.
StrictObject::StrictObject(const JsonNode& node, std::string type)
    : node_(node), type_(std::move(type)), taken_(node.Keys().size(), false) {
  if (!node.IsObject())
    error_ = fmt::format("{} must be a JSON object, not {}", type_, JsonTypeName(node.Type()));
}

// Once an error is set, later calls do nothing, so the first error is the one reported. A missing
// key is only noted, which lets reading go on and Finish() name them all.
const JsonNode* StrictObject::Take(std::string_view key, bool required) {
  if (!error_.empty()) return nullptr;
  const std::vector<std::string>& keys = node_.Keys();
  const JsonNode* found = nullptr;
  // Runs through all keys instead of stopping at the first match, since a repeated key shows only
  // that way.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != key) continue;
    if (found != nullptr) {
      error_ = fmt::format("{} carries the key \"{}\" twice", type_, key);
      return nullptr;
    }
    found = &node_.Elements()[i];
    taken_[i] = true;
  }
  if (found == nullptr && required) missing_.emplace_back(key);
  return found;
}

// Null counts as a wrong type here, unlike in OptionalText. On any error `out` keeps its value.
StrictObject& StrictObject::Text(std::string_view key, std::string& out) {
  if (const JsonNode* n = Take(key, true)) {
    if (!n->IsString())
      error_ = fmt::format("{}.{} must be a string, not {}", type_, key, JsonTypeName(n->Type()));
    else
      out = n->StringValue();
  }
  return *this;
}

StrictObject& StrictObject::OptionalText(std::string_view key, std::string& out) {
  if (const JsonNode* n = Take(key, false); n != nullptr && !n->IsNull()) {
    if (!n->IsString())
      error_ = fmt::format("{}.{} must be a string, not {}", type_, key, JsonTypeName(n->Type()));
    else
      out = n->StringValue();
  }
  return *this;
}

StrictObject& StrictObject::Integer(std::string_view key, int64_t& out) {
  if (const JsonNode* n = Take(key, true)) {
    if (n->Type() != JsonType::kNumber) {
      error_ = fmt::format("{}.{} must be an integer, not {}", type_, key, JsonTypeName(n->Type()));
    } else if (auto v = n->AsInt64(key); !v) {
      error_ = fmt::format("{}.{} must be an integer, not {}", type_, key, n->Raw());
    } else {
      out = *v;
    }
  }
  return *this;
}

// Call it after every expected member was read: a key not taken by then counts as unknown.
Status StrictObject::Finish() const {
  if (!error_.empty()) return Fail(error_);
  std::vector<std::string> unknown;
  for (size_t i = 0; i < taken_.size(); ++i)
    if (!taken_[i]) unknown.push_back(node_.Keys()[i]);
  if (missing_.empty() && unknown.empty()) return {};
  std::string message = type_;
  if (!unknown.empty()) message += fmt::format(": unknown keys {}", Quoted(unknown));
  // The separator depends on what came before, as in: X: unknown keys "a"; missing keys "b".
  if (!missing_.empty())
    message += fmt::format("{} missing keys {}", unknown.empty() ? ":" : ";", Quoted(missing_));
  return Fail(message);
}

// A key with an empty value counts as present, so callers that need content must check for it.
Result<std::map<std::string, std::string>> ExactFields(const web::Fields& fields,
                                                       std::initializer_list<std::string_view> keys,
                                                       std::string_view what) {
  std::map<std::string, std::string> values;
  std::vector<std::string> unknown, missing, twice;
  for (const auto& [key, value] : fields) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      unknown.push_back(key);
    else if (!values.emplace(key, value).second)
      twice.push_back(key);
  }
  for (std::string_view key : keys)
    if (!values.contains(std::string(key))) missing.emplace_back(key);
  if (unknown.empty() && missing.empty() && twice.empty()) return values;
  std::string message(what);
  if (!unknown.empty()) message += fmt::format(": unknown keys {}", Quoted(unknown));
  if (!missing.empty())
    message += fmt::format("{} missing keys {}", unknown.empty() ? ":" : ";", Quoted(missing));
  if (!twice.empty()) message += fmt::format("; keys given twice {}", Quoted(twice));
  return Fail(message);
}

}  // namespace kvitra::sandbox
