/*
 * Gives each central-server endpoint a canned 200 answer. The constructor walks the Endpoints
 * table, turns the DefaultBody of each path into a fixed answer, registers it with Serve and calls
 * Begin once all are in place. An endpoint left out of the table gets no answer registered here.
 */
#include "support/fake_central_server.h"

namespace kvitra::testing {

using C = FakeCentralServer;

const std::vector<C::Endpoint>& C::Endpoints() {
  static const std::vector<Endpoint> endpoints = {
      {"POST", kCreate},         {"GET", kGetConfig},     {"GET", kGetMerchants},
      {"GET", kGetBankAccounts}, {"GET", kGetBranchInfo}, {"GET", kProductsVersion},
      {"GET", kGetProducts},     {"POST", kReceipt},      {"POST", kReceiptCheck},
      {"POST", kDirect},         {"POST", kDirectBank},   {"POST", kDirectBankQueue},
      {"GET", kUserOperators},
  };
  return endpoints;
}

std::string C::DefaultBody(std::string_view path) {
  if (path == kCreate) {
    return R"({"id":1,"no":"1","masterKey":{"id":0,"key":"","hash":"","encedHash":""},)"
           R"("username":"pos-user","password":"pos-password","operatorName":"Operator",)"
           R"("operatorTIN":"1000000"})";
  }
  if (path == kGetConfig) {
    return R"({"posId":1,"no":"1","workingKey":{"id":0,"key":"","hash":"","encedHash":""},)"
           R"("lotteries":[],"paymentTypes":[]})";
  }
  // The district of the sample sales (tests/support/sample_receipts.h), so that a send pass's
  // district update keeps it.
  if (path == kGetBranchInfo) {
    return R"({"msg":"","status":200,"data":[{"branchCode":"34","branchName":"Улаанбаатар",)"
           R"("subBranchCode":"01","subBranchName":"Баянгол"}]})";
  }
  if (path == kProductsVersion) return R"({"md5":""})";
  // These endpoints return lists, so an empty array is the smallest valid body.
  if (path == kGetMerchants || path == kGetBankAccounts || path == kGetProducts ||
      path == kReceiptCheck || path == kUserOperators) {
    return "[]";
  }
  // A path that matches nothing above ends here too.
  return "";  // receipt and direct sending: a 200 is all that counts
}

FakeCentralServer::FakeCentralServer() {
  for (const auto& [method, path] : Endpoints()) {
    std::string body = DefaultBody(path);
    // An empty body selects an answer without content, since an empty string would not be valid
    // JSON.
    FakeAnswer answer = body.empty() ? FakeAnswer::Empty() : FakeAnswer::Json(body);
    // The handler copies the answer, because the local variable ends with this pass of the loop.
    Serve(std::string(method), std::string(path),
          [answer](const RecordedRequest&) { return answer; });
  }
  Begin();
}

FakeCentralServer::~FakeCentralServer() { Shutdown(); }

}  // namespace kvitra::testing
