// The sandbox: a local stand-in for the central e-receipt server and the identity server, so a
// terminal can register, refresh, send receipts and see them confirmed or rejected without the
// real servers. Both listen on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "sandbox/access_tokens.h"
#include "sandbox/sandbox_store.h"
#include "sandbox/verdict.h"
#include "web/http_server.h"

namespace kvitra::sandbox {

struct SandboxOptions {
  std::string folder = "sandbox";  // the database and nothing else
  uint16_t central_port = 9090;    // 0: any free port
  uint16_t identity_port = 9091;
  std::string realm = "pos";
  // Where the transport key (PKCS#8 DER) is written for the terminal; empty: not written.
  std::string transport_key_file;
  std::string shop_data_file;  // the sample shop (JSON)
  // A sale whose total amount's text ends with this is rejected on purpose; empty: never.
  std::string reject_total_suffix = ".13";
  // The demo operator's credentials; empty: the ones kept in the folder, generated at first start.
  std::string operator_user;
  std::string operator_password;
  std::chrono::seconds token_lifetime{300};
  // Origins of the operator console (the service's own address): their pages may ask for a
  // token from the browser. The sample settings' service.
  std::vector<std::string> console_origins{"http://127.0.0.1:8080", "http://localhost:8080"};
};

struct DemoOperator {
  std::string user;
  std::string password;
};

class Sandbox {
 public:
  // Opens the folder's state, creating the transport key, the token secret and the demo
  // operator at the first start, and writes the transport key file. Does not listen yet.
  static Result<std::unique_ptr<Sandbox>> Open(SandboxOptions options, const Clock& clock);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Binds both ports and serves on background threads.
  Status Start();
  void Stop();

  uint16_t CentralPort() const { return central_.Port(); }
  uint16_t IdentityPort() const { return identity_.Port(); }
  // The `veskoUrl` setting and the `url` setting of section auth for a terminal of this sandbox.
  std::string CentralUrl() const;
  std::string IdentityUrl() const;
  const SandboxOptions& Options() const { return options_; }
  const DemoOperator& Operator() const { return operator_; }
  const std::string& TransportKeyDer() const { return transport_der_; }

 private:
  Sandbox(SandboxOptions options, const Clock& clock, std::unique_ptr<SandboxStore> store);
  Status Prepare();
  void AddRoutes();
  // The token endpoint of the realm.
  void AddIdentityRoutes();
  // Registration, refresh, merchants, reference data and operators.
  void AddSetupRoutes();
  web::HandlerResult Register(web::RequestContext& ctx);
  web::HandlerResult SendConfig(web::RequestContext& ctx);
  web::HandlerResult SendBranchInfo(web::RequestContext& ctx);
  web::HandlerResult SendProductsVersion(web::RequestContext& ctx);
  // Receipt batches, the confirmation check, direct sends and the list of what arrived.
  void AddReceiptRoutes();
  web::HandlerResult PostBatch(web::RequestContext& ctx);
  web::HandlerResult PostDirect(web::RequestContext& ctx);
  web::HandlerResult PostCheck(web::RequestContext& ctx);
  web::HandlerResult PostQrText(web::RequestContext& ctx);
  web::HandlerResult ListReceived(web::RequestContext& ctx);
  // A route's handler that calls `handle` on this sandbox.
  web::Handler Bind(web::HandlerResult (Sandbox::*handle)(web::RequestContext&)) {
    return [this, handle](web::RequestContext& ctx) { return (this->*handle)(ctx); };
  }
  // The registered terminal a request's token belongs to; nullopt after answering 401 (or 500).
  std::optional<TerminalEntity> Terminal(web::RequestContext& ctx);
  // Whether the request carries an operator's token; false after answering 401.
  bool OperatorCalls(web::RequestContext& ctx);
  // Judges one receipt and records the verdict; `direct` for the direct endpoints, which also
  // take rejected receipts sent again.
  Result<Verdict> Receive(const TerminalEntity& terminal, const SentReceipt& sent, bool direct);

  SandboxOptions options_;
  const Clock& clock_;
  std::unique_ptr<SandboxStore> store_;
  std::string transport_der_;
  DemoOperator operator_;
  std::unique_ptr<AccessTokens> tokens_;
  // Judging and recording receipts one at a time, so a lottery number cannot pass twice.
  Mutex receipts_mu_;
  web::HttpServer central_;
  web::HttpServer identity_;
};

}  // namespace kvitra::sandbox
