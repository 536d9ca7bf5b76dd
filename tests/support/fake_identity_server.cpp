/*
 * Hands out numbered or fixed bearer tokens through a single POST route of the fake peer.
 * Connection threads build the answers while the test changes lifetime and text, so both sides
 * take the same mutex.
 */
#include "support/fake_identity_server.h"

#include <fmt/format.h>

namespace kvitra::testing {

FakeIdentityServer::FakeIdentityServer(std::string realm)
    : realm_(std::move(realm)), path_("realms/" + realm_ + "/protocol/openid-connect/token") {
  // The route is registered before Begin, so the first connection already finds it.
  Serve("POST", path_, [this](const RecordedRequest&) { return Issue(); });
  Begin();
}

// Stops the connection threads here because they call Issue, which uses members that are gone by
// the time the base destructor runs.
FakeIdentityServer::~FakeIdentityServer() { Shutdown(); }

void FakeIdentityServer::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(mu_);
  expires_in_ = seconds;
}

void FakeIdentityServer::SetToken(std::string access_token) {
  std::lock_guard lock(mu_);
  fixed_ = std::move(access_token);
}

FakeAnswer FakeIdentityServer::Issue() {
  std::lock_guard lock(mu_);
  // Counts fixed tokens too: after two of them, clearing the text yields "token-3".
  ++issued_;
  std::string token = fixed_.empty() ? fmt::format("token-{}", issued_) : fixed_;
  return FakeAnswer::Json(fmt::format(
      R"({{"access_token":"{}","expires_in":{},"refresh_expires_in":0,"token_type":"Bearer"}})",
      token, expires_in_));
}

std::vector<std::string> FakeIdentityServer::FormBodies() const {
  std::vector<std::string> bodies;
  for (const auto& r : Requests(path_)) bodies.push_back(r.body);
  return bodies;
}

}  // namespace kvitra::testing
