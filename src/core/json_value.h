// Free-form JSON values ("data objects"): any JSON document kept as a tree.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kvitra {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // std::map keeps the keys in ascending byte order, which is the order they are written in.
  using Object = std::map<std::string, JsonValue, std::less<>>;
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}      // NOLINT
  JsonValue(bool b) : value_(b) {}  // NOLINT
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) JsonValue(T number)
      : value_(static_cast<double>(number)) {}               // NOLINT
  JsonValue(std::string s) : value_(std::move(s)) {}         // NOLINT
  JsonValue(std::string_view s) : value_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : value_(std::string(s)) {}       // NOLINT
  JsonValue(Array a) : value_(std::move(a)) {}               // NOLINT
  JsonValue(Object o) : value_(std::move(o)) {}              // NOLINT

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors of the held alternative; calling the wrong one throws std::bad_variant_access.
  bool AsBool() const { return std::get<bool>(value_); }
  double AsNumber() const { return std::get<double>(value_); }
  const std::string& AsString() const { return std::get<std::string>(value_); }
  const Array& AsArray() const { return std::get<Array>(value_); }
  Array& AsArray() { return std::get<Array>(value_); }
  const Object& AsObject() const { return std::get<Object>(value_); }
  Object& AsObject() { return std::get<Object>(value_); }

  // The member under `key` of an object (exact key), or nullptr (also for non-objects).
  const JsonValue* Find(std::string_view key) const {
    if (!IsObject()) return nullptr;
    const Object& o = AsObject();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.value_ == b.value_; }

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value_;
};

}  // namespace kvitra
