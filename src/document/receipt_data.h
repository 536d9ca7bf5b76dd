// The free data object of a sub-receipt, with the accessors for the keys that have meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_value.h"

namespace kvitra {

// One element of the "location" list of a sub-receipt's data; every member may be absent.
struct LocationInfo {
  std::optional<std::string> latitude;
  std::optional<std::string> longitude;
  std::optional<std::string> accuracy;
  std::optional<int64_t> registrationCode;
  std::optional<std::string> ipAddress;
  std::optional<std::string> locationType;  // "GPS" and "LICENSE" have rules of their own
  std::optional<std::vector<int64_t>> licenseNo;

  friend bool operator==(const LocationInfo&, const LocationInfo&) = default;
};

class ReceiptData {
 public:
  ReceiptData() = default;
  explicit ReceiptData(JsonValue::Object values) : values_(std::move(values)) {}

  const JsonValue::Object& Values() const { return values_; }
  JsonValue::Object& Values() { return values_; }

  // The records under "location": none when the key is missing or null. Otherwise the value
  // must be an array of LocationInfo objects (a null element gives an absent record); any
  // mismatch is the reading error.
  Result<std::vector<std::optional<LocationInfo>>> GetLocations() const;
  // The value under `key` when it is a non-empty JSON string.
  std::optional<std::string> GetString(std::string_view key) const;
  // Whether `key` is present with a value other than null.
  bool HasNonNil(std::string_view key) const;

  friend bool operator==(const ReceiptData&, const ReceiptData&) = default;

 private:
  JsonValue::Object values_;
};

}  // namespace kvitra
