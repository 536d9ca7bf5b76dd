// Requests read as a strict peer reads them, so that a terminal's mistake shows instead of
// passing: exact key names, every key the request must carry, no key it must not, and the
// content type it must declare. A refusal names every key at fault.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"
#include "web/request_context.h"

namespace kvitra::sandbox {

// The request's Content-Type is this media type (letter case and parameters aside).
Status ExpectContentType(const web::RequestContext& ctx, std::string_view media_type);

// One JSON object of a known record type, its members taken one by one.
class StrictObject {
 public:
  StrictObject(const JsonNode& node, std::string type);

  // A required member of that JSON type; a member of another type is an error.
  StrictObject& Text(std::string_view key, std::string& out);
  StrictObject& Integer(std::string_view key, int64_t& out);
  // An optional text member (absent or null leaves `out` as it is).
  StrictObject& OptionalText(std::string_view key, std::string& out);

  // The first error met, else the missing and unknown keys, else success.
  Status Finish() const;

 private:
  const JsonNode* Take(std::string_view key, bool required);

  const JsonNode& node_;
  std::string type_;
  std::vector<bool> taken_;
  std::vector<std::string> missing_;
  std::string error_;
};

// Form fields or query parameters that must be exactly `keys`, each once; the decoded values by
// key.
Result<std::map<std::string, std::string>> ExactFields(const web::Fields& fields,
                                                       std::initializer_list<std::string_view> keys,
                                                       std::string_view what);

}  // namespace kvitra::sandbox
