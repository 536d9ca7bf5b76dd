// Access tokens for the central server, issued by the identity server's password grant and
// kept for the whole process until they expire.
#pragma once

#include <chrono>
#include <optional>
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

// A caller whose deadline passed before a token came.
inline constexpr std::string_view kTokenWaitMessage =
    "the identity server gave no access token in time";

// The moment by which a caller needs its answer (steady time).
using Deadline = std::chrono::steady_clock::time_point;

// One per process, in the shared state. The HTTP client and the clock must outlive it.
class TokenClient {
 public:
  TokenClient(SettingsSource settings, const HttpClient& http, const Clock& clock)
      : settings_(std::move(settings)), http_(http), clock_(clock) {}

  TokenClient(const TokenClient&) = delete;
  TokenClient& operator=(const TokenClient&) = delete;

  // The cached token while it is valid, unless `force`; otherwise a new one from the identity
  // server. One request to it at a time: a caller that needs a new token while one is being
  // fetched waits for that one and takes it (unless `force`). A caller that finds a valid token
  // never waits. With a deadline, neither the wait nor the request goes past it (kTimeout). A
  // failure leaves the cached token as it was.
  Result<Token> GetToken(std::string_view user, std::string_view password, bool force,
                         std::optional<Deadline> deadline = std::nullopt) EXCLUDES(token_mu_);

 private:
  // One request to the identity server, within the deadline and the token limit.
  Result<Token> Fetch(std::string_view user, std::string_view password,
                      std::optional<Deadline> deadline) const;

  const SettingsSource settings_;  // read anew on every request
  const HttpClient& http_;
  const Clock& clock_;
  // The token lock: held to read or replace the cached token, never across the request.
  Mutex token_mu_;
  CondVar fetched_;  // a request to the identity server ended
  Token cached_ GUARDED_BY(token_mu_);
  bool fetching_ GUARDED_BY(token_mu_) = false;
};

}  // namespace kvitra
