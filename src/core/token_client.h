// Access tokens for the central server, issued by the identity server's password grant and
// kept for the whole process until they expire.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/settings.h"

namespace kvitra {

struct Token {
  std::string AccessToken;
  TimePoint ExpireDate{};  // 1970-01-01 before the first request, so the first call asks
};

// The token endpoint of the configured realm: url + "realms/" + realm +
// "/protocol/openid-connect/token".
std::string TokenEndpoint(const AuthSettings& auth);

// One per process, in the shared state. The HTTP client and the clock must outlive it.
class TokenClient {
 public:
  TokenClient(SettingsSource settings, const HttpClient& http, const Clock& clock)
      : settings_(std::move(settings)), http_(http), clock_(clock) {}

  TokenClient(const TokenClient&) = delete;
  TokenClient& operator=(const TokenClient&) = delete;

  // The cached token while it is valid, unless `force`; otherwise a new one from the identity
  // server. Callers are served one at a time, the request included, so a waiting caller finds
  // the token the first one fetched. A failure leaves the cached token as it was.
  Result<Token> GetToken(std::string_view user, std::string_view password, bool force)
      EXCLUDES(token_mu_);

 private:
  const SettingsSource settings_;  // read anew on every request
  const HttpClient& http_;
  const Clock& clock_;
  Mutex token_mu_;  // the token lock, held for the whole call
  Token cached_ GUARDED_BY(token_mu_);
};

}  // namespace kvitra
