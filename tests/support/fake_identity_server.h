// The identity server's token endpoint (password grant), faked in-process on 127.0.0.1.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_peer.h"

namespace kvitra::testing {

// Answers POST realms/<realm>/protocol/openid-connect/token. By default every request gets a
// new token "token-1", "token-2", ... with the lifetime set by SetExpiresIn (300 s). SetToken
// fixes the text; SetAnswer(TokenPath(), ...) / QueueAnswer program any other answer.
// BaseUrl() is the `url` setting of section auth.
class FakeIdentityServer : public FakePeer {
 public:
  explicit FakeIdentityServer(std::string realm = "kvitra");
  ~FakeIdentityServer() override;

  const std::string& Realm() const { return realm_; }
  // The token endpoint's path without the leading "/" (the key for programming answers).
  const std::string& TokenPath() const { return path_; }

  void SetExpiresIn(int64_t seconds);
  // Every later token is this text (empty: numbered again).
  void SetToken(std::string access_token);

  std::size_t TokenRequests() const { return Count(path_); }
  // The form bodies received, in order, as sent.
  std::vector<std::string> FormBodies() const;

 private:
  FakeAnswer Issue();

  std::string realm_;
  std::string path_;
  std::mutex mu_;
  int64_t expires_in_ = 300;
  std::string fixed_;
  int issued_ = 0;
};

}  // namespace kvitra::testing
