// The calls to the registered exchange services: while a receipt is processed (they may see,
// rewrite or settle it) and after a return is stored (they are told about it).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/host_identity.h"
#include "core/http_client.h"
#include "core/json_date.h"
#include "core/mutex.h"
#include "core/settings.h"
#include "db/entities.h"
#include "document/receipt.h"
#include "exchange/background_sends.h"
#include "exchange/exchange_message.h"
#include "exchange/exchange_registry.h"
#include "exchange/gov_services.h"

namespace kvitra::exchange {

inline constexpr std::string_view kNotJsonMessage = "exchange response is not JSON";
inline constexpr std::string_view kNotValidMessage = "exchange response is not VALID";
inline constexpr std::string_view kUnknownGovServiceMessage =
    "тодорхойлогдоогүй төрийн үйлчилгээ байна";
inline constexpr std::string_view kNoPrescriptionMessage =
    "ЭМД-н жорийн дугааргүй тул ситемд илгээхгүй";
// The answer's receipt differs in what Kvitra assigned; {} names what.
inline constexpr std::string_view kChangedAssignmentsMessage =
    "exchange response changes what Kvitra assigned: {}";
inline constexpr std::string_view kContentTypeJson = "application/json; charset=UTF-8";
// The limit of a call to a service whose timeOut is 0.
inline constexpr std::chrono::milliseconds kDefaultCallLimit{30000};

// The limit of one call to the service: its timeOut in milliseconds, or the default for 0.
std::chrono::milliseconds CallLimit(const db::ReceiptExchangeEntity& service);

// Adds the receipt's per-service headers and query parameters (the entry under the service's
// name) to the request. Fails only when the request's URL cannot be parsed.
Status setExchangeData(const Receipt& receipt, HttpRequest& request,
                       const db::ReceiptExchangeEntity& service);

// Applies a SEND_AND_RECEIVE answer: the answer's receipt replaces the one being processed;
// for an ordinary service, sub-receipts found by id get their items back. An answer that
// changes the ids, terminal, date, version or lottery number changes nothing and fails.
Status processExchangeResponse(Receipt& receipt, const HttpResponse& answer,
                               const db::ReceiptExchangeEntity& service, bool gov);

// The condition of the government health-insurance service: a sub-receipt with a
// prescription reference.
Status processGovEMD(const JsonExchangeRequest& request);

class ExchangeCaller {
 public:
  struct Deps {
    ExchangeRegistry& registry;
    const SettingsSource& settings;
    const HttpClient& client;  // the exchange client
    BackgroundSends& background;
    // The terminal's IP address (the label names the caller in the error).
    std::function<Result<std::string>(std::string_view label)> ip_address;
    std::function<Result<std::string>(std::string_view ip)> mac_address;
    HostResolver resolve = ResolveHost;
  };

  explicit ExchangeCaller(Deps deps) : d_(std::move(deps)) {}

  // Calls of receipts so far, by service name and outcome ("ok" or "error").
  std::map<std::pair<std::string, std::string>, uint64_t> CallCounts() const EXCLUDES(counts_mu_);

  // Every active service in ascending order; the first error fails the receipt.
  // `before_services`, when given, runs once before the first call when any service is active;
  // its failure fails the receipt before any service sees it.
  Status CallProcessExchangers(Receipt& receipt,
                               const std::function<Status()>& before_services = {});
  // Tells every active service about a stored return; failures are only logged.
  void CallReturnProcessExchangers(std::string_view receipt_id, const JsonDate& date);

  Status callSendExchangers(Receipt& receipt, const db::ReceiptExchangeEntity& service,
                            std::string_view mac, std::string_view ip, const GovServiceTable& gov);
  Status callPaymentExchangers(Receipt& receipt, const db::ReceiptExchangeEntity& service,
                               std::string_view mac, std::string_view ip);
  std::optional<GovService> isGovService(const db::ReceiptExchangeEntity& service,
                                         const GovServiceTable& gov) const;

 private:
  void CountCall(const std::string& service, bool ok) EXCLUDES(counts_mu_);

  Deps d_;
  mutable Mutex counts_mu_;
  std::map<std::pair<std::string, std::string>, uint64_t> counts_ GUARDED_BY(counts_mu_);
};

// Deps for the running service: the settings' central server for the IP address, the
// system's interfaces for the MAC address.
std::function<Result<std::string>(std::string_view)> SystemIpAddress(const SettingsSource& s);
std::function<Result<std::string>(std::string_view)> SystemMacAddress();

}  // namespace kvitra::exchange
