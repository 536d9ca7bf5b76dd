#include "document/receipt_data.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "document/receipt_reader.h"

namespace kvitra {

Result<std::vector<std::optional<LocationInfo>>> ReceiptData::GetLocations() const {
  const auto it = values_.find("location");
  if (it == values_.end() || it->second.IsNull()) return {};
  // The value is read as JSON text, so it is judged exactly as a posted location list would be.
  auto document = ParseJson(ToJson(it->second));
  if (!document) return Fail(document.error().Text(), ErrorKind::kInvalidInput);
  auto locations = ReadLocations(document->Root());
  if (!locations) return Fail(locations.error().Text(), ErrorKind::kInvalidInput);
  return std::move(*locations);
}

std::optional<std::string> ReceiptData::GetString(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end() || !it->second.IsString() || it->second.AsString().empty()) {
    return std::nullopt;
  }
  return it->second.AsString();
}

bool ReceiptData::HasNonNil(std::string_view key) const {
  const auto it = values_.find(key);
  return it != values_.end() && !it->second.IsNull();
}

}  // namespace kvitra
