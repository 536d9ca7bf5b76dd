// Exchange services on 127.0.0.1: each path given is one service that, unless programmed
// otherwise, answers 200 with the message it was sent, as a service that changes nothing.
#pragma once

#include <string>
#include <vector>

#include "support/fake_peer.h"

namespace kvitra::testing {

class FakeExchangeService : public FakePeer {
 public:
  explicit FakeExchangeService(const std::vector<std::string>& paths);
  ~FakeExchangeService() override;

  // The URL of one service path.
  std::string Url(const std::string& path) const { return BaseUrl() + path; }
};

}  // namespace kvitra::testing
