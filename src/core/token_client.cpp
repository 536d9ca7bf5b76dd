#include "core/token_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_reader.h"

namespace kvitra {

namespace {

struct KeycloakToken {
  std::string access_token;
  int64_t expires_in = 0;
};

JsonResult<KeycloakToken> DecodeKeycloakToken(std::string_view body, size_t max_values) {
  auto document = ParseJson(body, max_values);
  if (!document) return std::unexpected(document.error());
  const JsonNode& root = document->Root();
  KeycloakToken token;
  if (root.IsNull()) return token;
  if (!root.IsObject()) {
    JsonError error;
    error.kind = JsonError::Kind::kType;
    error.expected = "keycloakToken";
    error.got = JsonTypeName(root.Type());
    error.offset = root.Offset() + 1;
    return std::unexpected(error);
  }
  if (const JsonNode* node = root.Find("access_token")) {
    auto value = node->AsString("access_token");
    if (!value) return std::unexpected(value.error());
    token.access_token = std::move(*value);
  }
  if (const JsonNode* node = root.Find("expires_in")) {
    auto value = node->AsInt64("expires_in");
    if (!value) return std::unexpected(value.error());
    token.expires_in = *value;
  }
  return token;
}

// Keeps the expiry representable: a lifetime beyond a century is as good as forever.
TimePoint AddSeconds(TimePoint t, int64_t seconds) {
  // 100 years of 366 days are 3162240000 seconds, too many for a 32-bit int, so int64_t{100} makes
  // the whole product 64-bit.
  constexpr int64_t kCentury = int64_t{100} * 366 * 24 * 3600;
  seconds = std::clamp(seconds, -kCentury, kCentury);
  return t + std::chrono::seconds(seconds);
}

}  // namespace

std::string TokenEndpoint(const AuthSettings& auth) {
  return auth.AuthUrl + "realms/" + auth.AuthRealm + "/protocol/openid-connect/token";
}

Result<Token> TokenClient::GetToken(std::string_view user, std::string_view password, bool force,
                                    std::optional<Deadline> deadline) {
  MutexLock lock(token_mu_);
  if (cached_.ExpireDate > clock_.Now() && !force) return cached_;
  // A loop, since a wake-up need not mean a usable token: the fetch may have failed, or another
  // waiter may have started the next one. A forced caller stays until no fetch runs and then makes
  // its own.
  while (fetching_) {
    if (!deadline) {
      fetched_.Wait(token_mu_);
    } else if (!fetched_.WaitUntil(token_mu_, *deadline) && fetching_) {
      return Fail(std::string(kTokenWaitMessage), ErrorKind::kTimeout);
    }
    if (cached_.ExpireDate > clock_.Now() && !force) return cached_;
  }
  fetching_ = true;
  lock.Unlock();
  auto fetched = Fetch(user, password, deadline);
  lock.Lock();
  // Woken waiters need the mutex to go on, so after a success they find cached_ already replaced.
  // After a failure one of them finds fetching_ false and asks the server itself.
  fetching_ = false;
  fetched_.NotifyAll();
  if (!fetched) return Fail(fetched.error());
  cached_ = std::move(*fetched);
  return cached_;
}

Result<Token> TokenClient::Fetch(std::string_view user, std::string_view password,
                                 std::optional<Deadline> deadline) const {
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());

  HttpRequest request;
  request.method = "POST";
  request.url = TokenEndpoint(settings->Auth);
  request.kind = RequestKind::kToken;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = FormBody({{"client_id", settings->Auth.AuthClientId},
                           {"grant_type", "password"},
                           {"password", std::string(password)},
                           {"username", std::string(user)}});
  if (deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(std::string(kTokenWaitMessage), ErrorKind::kTimeout);
    const auto own = http_.options().limits.token.time;
    request.timeout = own ? std::min(*own, left) : left;
  }
  auto response = http_.Do(request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(
        fmt::format("Auth error: status={}, error={}", response->status, response->status_line));
  }
  auto decoded = DecodeKeycloakToken(response->body, response->max_json_values);
  if (!decoded) return Fail(decoded.error().Text());
  return Token{std::move(decoded->access_token), AddSeconds(clock_.Now(), decoded->expires_in)};
}

}  // namespace kvitra
