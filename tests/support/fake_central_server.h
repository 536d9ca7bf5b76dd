// The central server of the e-receipt service, faked in-process on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_peer.h"

namespace kvitra::testing {

// Serves every central-server endpoint with its method. Without programming, each answers 200
// with a minimal valid body (DefaultBody). Program answers with SetAnswer / QueueAnswer /
// SetHandler using the path constants below; inspect what arrived with Requests / Last.
// BaseUrl() is the `veskoUrl` setting.
class FakeCentralServer : public FakePeer {
 public:
  static constexpr std::string_view kCreate = "api/pos/create";
  static constexpr std::string_view kGetConfig = "api/pos/getConfig2";
  static constexpr std::string_view kGetMerchants = "api/pos/getMerchants";
  static constexpr std::string_view kGetBankAccounts = "api/pos/getBankAccounts";
  static constexpr std::string_view kGetBranchInfo = "api/info/check/getBranchInfo";
  static constexpr std::string_view kProductsVersion = "api/pos/productsVersion";
  static constexpr std::string_view kGetProducts = "api/pos/getProducts";
  static constexpr std::string_view kReceipt = "api/pos/receipt";
  static constexpr std::string_view kReceiptCheck = "api/pos/receipt/check";
  static constexpr std::string_view kDirect = "api/pos/receipt/direct";
  static constexpr std::string_view kDirectBank = "api/pos/receipt/direct/bank";
  static constexpr std::string_view kDirectBankQueue = "api/pos/receipt/direct/bank/queue";
  static constexpr std::string_view kUserOperators = "api/operator/getUserOperators";

  struct Endpoint {
    std::string_view method;
    std::string_view path;
  };
  // Every endpoint served, with its method.
  static const std::vector<Endpoint>& Endpoints();
  // The 200 body an endpoint gives when nothing was programmed for it.
  static std::string DefaultBody(std::string_view path);

  FakeCentralServer();
  ~FakeCentralServer() override;

  // Shorthands for the common case.
  void SetJson(std::string_view path, std::string json, int status = 200) {
    SetAnswer(std::string(path), FakeAnswer::Json(std::move(json), status));
  }
  void SetStatus(std::string_view path, int status, std::string body = {}) {
    SetAnswer(std::string(path), FakeAnswer::Text(status, std::move(body)));
  }
};

}  // namespace kvitra::testing
