// Decoding helpers for the central server's answers: ordinary decoding where
// absent keys leave a field as it is, key case does not matter and null gives
// the empty value.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"

namespace kvitra::json_fields {

inline Error Mismatch(const JsonNode &node, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into value of type {}",
                           JsonTypeName(node.Type()), type));
}

inline Status Field(const JsonNode &obj, std::string_view key, std::string &out) {
  const JsonNode *n = obj.Find(key);
  if (n == nullptr) return {};
  auto v = n->AsString(key);
  if (!v) return Fail(v.error().Text());
  out = std::move(*v);
  return {};
}
inline Status Field(const JsonNode &obj, std::string_view key, int64_t &out) {
  const JsonNode *n = obj.Find(key);
  if (n == nullptr) return {};
  auto v = n->AsInt64(key);
  if (!v) return Fail(v.error().Text());
  out = *v;
  return {};
}
inline Status Field(const JsonNode &obj, std::string_view key, uint64_t &out) {
  const JsonNode *n = obj.Find(key);
  if (n == nullptr) return {};
  auto v = n->AsUint64(key);
  if (!v) return Fail(v.error().Text());
  out = *v;
  return {};
}
inline Status Field(const JsonNode &obj, std::string_view key, bool &out) {
  const JsonNode *n = obj.Find(key);
  if (n == nullptr) return {};
  auto v = n->AsBool(key);
  if (!v) return Fail(v.error().Text());
  out = *v;
  return {};
}

// Reads a list of records; null gives an empty list.
template <class T, class ReadOne>
Status List(const JsonNode &node, std::string_view type, std::vector<T> &out, ReadOne read_one) {
  out.clear();
  if (node.IsNull()) return {};
  if (!node.IsArray()) return Fail(Mismatch(node, type));
  out.resize(node.Elements().size());
  for (size_t i = 0; i < out.size(); ++i)
    if (auto s = read_one(node.Elements()[i], out[i]); !s) return s;
  return {};
}

template <class T, class ReadOne>
Status ListField(const JsonNode &obj, std::string_view key, std::string_view type,
                 std::vector<T> &out, ReadOne read_one) {
  const JsonNode *n = obj.Find(key);
  if (n == nullptr) return {};
  return List(*n, type, out, read_one);
}

// Parses a whole body of at most `maxValues` JSON values and hands its root to `read`.
template <class Read>
Status Decode(std::string_view body, Read read,
              size_t maxValues = std::numeric_limits<size_t>::max()) {
  auto doc = ParseJson(body, maxValues);
  if (!doc) return Fail(doc.error().Text());
  return read(doc->Root());
}

}  // namespace kvitra::json_fields
