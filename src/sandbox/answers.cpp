/*
 * Gives the sandbox's handlers one shape for message answers and key data, and one strict way to
 * read numeric query parameters.
 */
#include "sandbox/answers.h"

#include <charconv>

#include "crypto/encoding.h"

namespace kvitra::sandbox {

web::HandlerResult Message(web::RequestContext& ctx, int status, std::string_view text) {
  return ctx.Json(status,
                  [&](JsonWriter& w) { w.BeginObject().Key("message").String(text).EndObject(); });
}

void WriteKeyData(JsonWriter& w, const IssuedKey& key) {
  w.BeginObject();
  w.Key("id").Uint(key.id);
  w.Key("key").String(HexEncode(key.enced_key));
  w.Key("hash").String(HexEncode(key.key_hash));
  w.Key("encedHash").String(HexEncode(key.encedHash));
  w.EndObject();
}

// Callers cannot tell a missing parameter from a malformed one, since both give nullopt.
std::optional<int64_t> IntParam(const web::RequestContext& ctx, std::string_view name) {
  auto text = ctx.QueryParam(name);
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // "12a" is refused here because parsing stopped at the "a"; an overflowing number sets ec.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace kvitra::sandbox
