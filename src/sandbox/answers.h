// Small pieces shared by the sandbox's handlers: JSON answers and request reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "sandbox/key_issuer.h"
#include "web/request_context.h"

namespace kvitra::sandbox {

// {"message": text} with the status.
web::HandlerResult Message(web::RequestContext& ctx, int status, std::string_view text);

// A KeyData object: id and the three byte strings in hex.
void WriteKeyData(JsonWriter& w, const IssuedKey& key);

// A query parameter as a whole decimal number; nullopt when absent or not a number.
std::optional<int64_t> IntParam(const web::RequestContext& ctx, std::string_view name);

}  // namespace kvitra::sandbox
