/*
 * Echoes each POST body back as JSON on the given paths, all of them registered before Begin is
 * called.
 */
#include "support/fake_exchange_service.h"

namespace kvitra::testing {

FakeExchangeService::FakeExchangeService(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Serve("POST", path, [](const RecordedRequest& r) { return FakeAnswer::Json(r.body); });
  }
  Begin();
}

FakeExchangeService::~FakeExchangeService() { Shutdown(); }

}  // namespace kvitra::testing
