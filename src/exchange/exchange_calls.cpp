#include "exchange/exchange_calls.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <map>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"

namespace kvitra::exchange {
namespace {

// Sent as the MAC address when either the IP or the MAC lookup fails; the IP address itself stays
// empty when its lookup fails.
constexpr std::string_view kUnknownMac = "Unknown";

// "<name>" баримтын ... : the one form every failure of a service takes, naming it.
std::string ServiceFailure(const db::ReceiptExchangeEntity& service, std::string_view error) {
  return fmt::format("\"{}\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: {} {}",
                     service.Name, error, service.ExchangeUrl);
}

// The transport error as the message shows it; a call that ran out says how long it waited.
std::string TransportText(const Error& error, std::chrono::milliseconds limit) {
  // A service with TimeOut 0 that stays silent gives "no answer within 30000 ms"; other kinds of
  // error keep their own text.
  if (error.kind == ErrorKind::kTimeout)
    return fmt::format("no answer within {} ms", limit.count());
  return error.message;
}

// Leaves exactly one header of this name, whatever its letter case was before. It has to run after
// setExchangeData, which matches names exactly: a receipt's own "content-type" would otherwise
// travel beside "Content-Type".
void SetHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return AsciiEqualsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

// Always sets the timeout, and the error paths of the callers rely on that when they dereference
// request.timeout without a check.
HttpRequest PostRequest(const db::ReceiptExchangeEntity& service, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = service.ExchangeUrl;
  request.body = std::move(body);
  request.timeout = CallLimit(service);
  request.kind = RequestKind::kExchange;
  return request;
}

// Settings that cannot be read give an empty table and a warning, not an error, so the receipt
// still goes on to its services.
GovServiceTable ReadGovServices(const SettingsSource& settings) {
  auto read = settings.GetSettings();
  if (!read) {
    log::Warning("government exchange services unknown: {}", read.error().message);
    return {};
  }
  return ParseGovServices(read->GovServices);
}

// What Kvitra gave the receipt before the services saw it, as names of what differs: ids,
// terminal, date, version and lottery number are its own, never a service's to change.
std::string ChangedAssignments(const Receipt& before, const Receipt& after) {
  std::vector<std::string_view> changed;
  if (after.id != before.id) changed.push_back("id");
  auto sub_ids = [](const Receipt& r) {
    std::vector<std::string> ids;
    for (const SubReceipt& sub : r.receipts) ids.push_back(sub.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  if (sub_ids(after) != sub_ids(before)) changed.push_back("receipts.id");
  if (after.posId != before.posId) changed.push_back("posId");
  if (!(after.date == before.date)) changed.push_back("date");
  if (after.version != before.version) changed.push_back("version");
  if (after.lottery.value_or("") != before.lottery.value_or("")) changed.push_back("lottery");
  return fmt::format("{}", fmt::join(changed, ", "));
}

bool IsJson(std::string_view content_type) {
  return AsciiLower(content_type).find("application/json") != std::string::npos;
}

}  // namespace

std::chrono::milliseconds CallLimit(const db::ReceiptExchangeEntity& service) {
  if (service.TimeOut == 0) return kDefaultCallLimit;
  // Beyond what curl takes as a long; such a limit means "wait very long" anyway.
  constexpr uint64_t k_longest = 24ULL * 3600 * 1000;
  return std::chrono::milliseconds(std::min(service.TimeOut, k_longest));
}

// Looks the entry up by the service's name in the receipt it is given. Callers must pass the
// original receipt, because the copy meant for the service has had exchangeData removed.
Status setExchangeData(const Receipt& receipt, HttpRequest& request,
                       const db::ReceiptExchangeEntity& service) {
  if (!receipt.exchangeData) return {};
  auto entry = receipt.exchangeData->find(service.Name);
  if (entry == receipt.exchangeData->end()) return {};
  const ReceiptExchangeData& data = entry->second;

  if (data.headers) {
    for (const auto& [name, values] : *data.headers) {
      // Exactly this name, as the service expects it; not case-normalised.
      std::erase_if(request.headers, [&](const auto& h) { return h.first == name; });
      // A name with several values becomes several headers, in the order given; they replace
      // headers already set under that exact name.
      for (const std::string& value : values) request.headers.emplace_back(name, value);
    }
  }

  // From here the URL is rebuilt even when the entry brings only headers, so its existing query is
  // still sorted by name and encoded anew.
  auto parsed = boost::urls::parse_uri_reference(request.url);
  if (!parsed) return Fail(fmt::format("{} {}", parsed.error().message(), request.url));
  boost::urls::url url(*parsed);
  std::map<std::string, std::vector<std::string>> query;  // sorted by name
  for (const auto& param : url.params(boost::urls::encoding_opts(true)))
    query[param.key].push_back(param.value);
  if (data.queryParams) {
    for (const auto& [name, values] : *data.queryParams) {
      // Values are added to those the URL already has, not put in their place: "?b=2&a=1" with a=3
      // from the receipt ends as "a=1&a=3&b=2".
      auto& list = query[name];
      list.insert(list.end(), values.begin(), values.end());
    }
  }
  std::string encoded;
  for (const auto& [name, values] : query) {
    for (const std::string& value : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += FormEncode(name) + "=" + FormEncode(value);
    }
  }
  if (encoded.empty())
    url.remove_query();
  else
    url.set_encoded_query(encoded);
  request.url = std::string(url.buffer());
  return {};
}

Status processExchangeResponse(Receipt& receipt, const HttpResponse& answer,
                               const db::ReceiptExchangeEntity& service, bool gov) {
  (void)service;
  if (!IsJson(answer.Header("Content-Type"))) return Fail(std::string(kNotJsonMessage));
  log::Debug("Exchange Response: {}", answer.body);
  auto message = DecodeExchangeMessage(answer.body, answer.max_json_values);
  if (!message) return Fail(message.error().Text());
  if (!message->receipt) return Fail(std::string(kNotValidMessage));
  Receipt& replacement = *message->receipt;
  if (const std::string changed = ChangedAssignments(receipt, replacement); !changed.empty())
    return Fail(fmt::format(kChangedAssignmentsMessage, changed));
  if (!gov) {
    // The items were withheld from the service: they come back from the receipt as it was.
    for (SubReceipt& sub : replacement.receipts) {
      auto found = std::find_if(receipt.receipts.begin(), receipt.receipts.end(),
                                [&](const SubReceipt& s) { return s.id == sub.id; });
      if (found == receipt.receipts.end()) continue;
      sub.items = found->items;
      sub.itemsCount.reset();
    }
  }
  receipt = std::move(replacement);
  return {};
}

// One sub-receipt is enough, but both values must be in the same one: a receiptId in the first and
// a receiptNumber in the second do not meet the condition.
Status processGovEMD(const JsonExchangeRequest& request) {
  if (request.receipt) {
    for (const SubReceipt& sub : request.receipt->receipts) {
      if (sub.data && sub.data->HasNonNil("receiptId") && sub.data->GetString("receiptNumber")) {
        log::Info("ЭМД-н жорийн дугаартай тул ситемд илгээнэ");
        return {};
      }
    }
  }
  return Fail(std::string(kNoPrescriptionMessage));
}

// Decided by the service's URL, not by its name or type. The result also carries the address that
// the request is later pinned to.
std::optional<GovService> ExchangeCaller::isGovService(const db::ReceiptExchangeEntity& service,
                                                       const GovServiceTable& gov) const {
  return FindGovService(service.ExchangeUrl, gov, d_.resolve);
}

// Returns a copy made under the lock, so the caller can read it while other receipts are being
// counted.
std::map<std::pair<std::string, std::string>, uint64_t> ExchangeCaller::CallCounts() const {
  MutexLock lock(counts_mu_);
  return counts_;
}

void ExchangeCaller::CountCall(const std::string& service, bool ok) {
  MutexLock lock(counts_mu_);
  // A pair not seen before starts at zero, so a service that has never failed has no "error" entry
  // at all.
  ++counts_[{service, ok ? "ok" : "error"}];
}

Status ExchangeCaller::CallProcessExchangers(Receipt& receipt,
                                             const std::function<Status()>& before_services) {
  auto services = d_.registry.getExchangers();
  if (!services) return Fail(services.error());
  if (services->empty()) return {};
  if (before_services) {
    if (Status ready = before_services(); !ready) return ready;
  }

  std::string ip;
  std::string mac(kUnknownMac);
  if (auto found = d_.ip_address(receipt.id); !found) {
    log::Warning("{}", found.error().message);
  } else {
    ip = std::move(*found);
    if (auto hardware = d_.mac_address(ip); !hardware)
      log::Warning("{}", hardware.error().message);
    else
      mac = std::move(*hardware);
  }

  const GovServiceTable gov = ReadGovServices(d_.settings);
  for (const db::ReceiptExchangeEntity& service : *services) {
    Status called;
    if (service.Type == kTypeSendOnly || service.Type == kTypeSendAndReceive)
      called = callSendExchangers(receipt, service, mac, ip, gov);
    else if (service.Type == kTypePayment)
      called = callPaymentExchangers(receipt, service, mac, ip);
    CountCall(service.Name, called.has_value());
    if (!called) return called;
  }
  return {};
}

Status ExchangeCaller::callSendExchangers(Receipt& receipt,
                                          const db::ReceiptExchangeEntity& service,
                                          std::string_view mac, std::string_view ip,
                                          const GovServiceTable& gov) {
  // The working copy the service is sent. A deep copy of the document writes the same JSON as
  // the document itself; reading that JSON back would refuse a receipt whose enumerations are
  // still unset, which is for the later checks to report, not for this call.
  std::optional<Receipt> copy = receipt;
  copy->exchangeData.reset();

  const std::optional<GovService> gov_service = isGovService(service, gov);
  log::Debug("IS GOV {}, {}", gov_service.has_value(), gov_service ? gov_service->code : "");
  if (!gov_service) {
    for (SubReceipt& sub : copy->receipts) {
      sub.itemsCount = static_cast<int64_t>(sub.items.size());
      sub.items.clear();
    }
  }

  JsonExchangeRequest message{
      .type = service.Type,
      .receipt = std::move(*copy),
      .payment = std::nullopt,
      .ipAddress = std::string(ip),
      .macAddress = std::string(mac),
      .receiptId = {},
  };
  HttpRequest request = PostRequest(service, EncodeExchangeMessage(message));
  log::Debug("Exchange Data: {}", request.body);
  if (Status shaped = setExchangeData(receipt, request, service); !shaped)
    return Fail(ServiceFailure(service, shaped.error().message));
  SetHeader(request.headers, "Content-Type", kContentTypeJson);

  if (gov_service) {
    Status condition = gov_service->code == kGovServiceEMD
                           ? processGovEMD(message)
                           : Status(Fail(std::string(kUnknownGovServiceMessage)));
    if (!condition) {
      log::Info("'{}' төрийн мэдээлэл солилцох системийн нөхцөлийг хангаж чадсангүй: {} {}",
                gov_service->code, condition.error().message, service.ExchangeUrl);
      return {};
    }
    // The address that was checked is the one connected to: no second lookup.
    request.pinned_address = gov_service->address;
  }

  if (service.Type == kTypeSendOnly) {
    const bool queued = d_.background.Post([&client = d_.client, service,
                                            request = std::move(request)] {
      auto sent = client.Do(request);
      if (!sent) {
        log::Error("{}", ServiceFailure(service, TransportText(sent.error(), *request.timeout)));
      }
    });
    if (!queued) log::Error("{}", ServiceFailure(service, "too many background sends waiting"));
    return {};
  }

  auto answer = d_.client.Do(request);
  if (!answer)
    return Fail(ServiceFailure(service, TransportText(answer.error(), *request.timeout)));
  Status applied = processExchangeResponse(receipt, *answer, service, gov_service.has_value());
  if (applied) return applied;
  return Fail(ServiceFailure(
      service, answer->status != 200 ? answer->status_line : applied.error().message));
}

Status ExchangeCaller::callPaymentExchangers(Receipt& receipt,
                                             const db::ReceiptExchangeEntity& service,
                                             std::string_view mac, std::string_view ip) {
  for (Payment& line : receipt.payments) {
    JsonExchangeRequest message{
        .type = service.Type,
        .receipt = std::nullopt,
        .payment = line,
        .ipAddress = std::string(ip),
        .macAddress = std::string(mac),
        .receiptId = {},
    };
    HttpRequest request = PostRequest(service, EncodeExchangeMessage(message));
    log::Debug("Exchange Data: {}", request.body);
    SetHeader(request.headers, "Content-Type", kContentTypeJson);
    // Only the lines addressed to this service and still to be paid.
    if (!line.exchangeCode || !service.Code || *line.exchangeCode != *service.Code) continue;
    if (line.status != PaymentStatus::kPay) continue;

    auto answer = d_.client.Do(request);
    if (!answer)
      return Fail(ServiceFailure(service, TransportText(answer.error(), *request.timeout)));
    if (answer->status != 200) return Fail(ServiceFailure(service, answer->status_line));
    log::Debug("Exchange Response: {}", answer->body);
    auto settled = DecodeExchangeMessage(answer->body, answer->max_json_values);
    if (!settled) return Fail(ServiceFailure(service, settled.error().Text()));
    // A line is never replaced by nothing.
    if (!settled->payment) return Fail(ServiceFailure(service, "exchange response has no payment"));
    line = std::move(*settled->payment);
  }
  return {};
}

void ExchangeCaller::CallReturnProcessExchangers(std::string_view receipt_id,
                                                 const JsonDate& date) {
  (void)date;  // the notice carries only the id
  auto services = d_.registry.getExchangers();
  if (!services) {
    log::Error("Баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: {}, {}", receipt_id,
               services.error().message);
    return;
  }
  JsonExchangeRequest notice;
  notice.type = kTypeReturn;
  notice.receiptId = std::string(receipt_id);
  const std::string body = EncodeExchangeMessage(notice);
  for (const db::ReceiptExchangeEntity& service : *services) {
    HttpRequest request = PostRequest(service, body);
    SetHeader(request.headers, "Content-Type", kContentTypeJson);
    auto answer = d_.client.Do(request);
    if (!answer) {
      log::Error("{}", ServiceFailure(service, TransportText(answer.error(), *request.timeout)));
      continue;
    }
    if (answer->status != 200) {
      log::Error("{}",
                 ServiceFailure(service, fmt::format("{}, {}", receipt_id, answer->status_line)));
    }
  }
}

// The returned function keeps a reference to the settings, which must outlive it.
std::function<Result<std::string>(std::string_view)> SystemIpAddress(const SettingsSource& s) {
  return [&s](std::string_view label) { return GetIPAddr(s, label); };
}

std::function<Result<std::string>(std::string_view)> SystemMacAddress() {
  return [](std::string_view ip) { return GetMAC(ip); };
}

}  // namespace kvitra::exchange
