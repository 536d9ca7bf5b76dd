// Outgoing HTTP on libcurl: one client object per kind of peer, each with its own limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kvitra {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What a request is for: it decides the request's limits and how errors name the peer.
enum class RequestKind {
  kOther,          // none of those below: the client's own total limit
  kToken,          // identity server: an access token
  kConfiguration,  // central server: registration, configuration, operators, products version
  kList,           // central server: merchants, bank accounts, district codes
  kProducts,       // central server: the product list
  kReceipt,        // central server: batches, checks and direct sends
  kExchange,       // an exchange service
};

// The bounds of one request: its whole time and the largest answer body taken.
struct RequestLimit {
  // Connecting, sending and reading the whole answer (within the client's total limit, if
  // it has one). None: the client's total limit.
  std::optional<std::chrono::milliseconds> time;
  // A longer answer body is not read on: the request fails.
  std::size_t answer_bytes = 0;
};

// An answer may be read as one JSON value per this many bytes of its limit: real answers take
// more than 20 bytes per value.
inline constexpr std::size_t kAnswerBytesPerJsonValue = 16;

// The bounds by kind of request: whatever a peer sends, a request ends within its time and holds
// at most its answer bytes. Read as JSON, an answer takes up to about 14 times its size, so the
// largest, the product list (about 29 000 products), brings the service to about 140 MB at its
// limit; the other limits lie far above the real answers.
struct PeerLimits {
  RequestLimit other{std::nullopt, 1 << 20};
  RequestLimit token{std::chrono::seconds(10), 256 << 10};
  RequestLimit configuration{std::chrono::seconds(30), 1 << 20};
  RequestLimit list{std::chrono::seconds(60), 2 << 20};
  // Read inside the send pass: its time holds the send lock.
  RequestLimit products{std::chrono::seconds(120), 8 << 20};
  // Time: the client's total (the transmission client's 5 s).
  RequestLimit receipt{std::nullopt, 1 << 20};
  // Time: the service's own, set on each request.
  RequestLimit exchange{std::nullopt, 2 << 20};

  const RequestLimit& For(RequestKind kind) const;
};

struct HttpClientOptions {
  // Whole exchange: connecting, sending and reading the full answer. None: no overall limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Connection set-up only. None: curl's own default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Abort a transfer that moves (almost) no byte for this long. None: never.
  std::optional<std::chrono::seconds> stall_timeout;
  bool reuse_connections = true;
  // Idle connections kept for reuse, in all and per scheme/host/port.
  std::size_t max_idle = 128;
  std::size_t max_idle_per_host = 32;
  // An idle connection older than this is closed instead of reused.
  std::chrono::seconds idle_timeout{90};
  PeerLimits limits;
};

// The default client: each request is bounded by the limit of its kind; besides, 10 s to
// connect and 120 s without a byte.
HttpClientOptions DefaultClientOptions();
// Receipt endpoints: 5 s for the whole exchange, nothing else.
HttpClientOptions TransmissionClientOptions();
// Exchange services: the default client's guards; each call has its service's time limit.
HttpClientOptions ExchangeClientOptions();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // This request's whole time, in place of its kind's; the client's total limit still holds.
  std::optional<std::chrono::milliseconds> timeout;
  // Connects to this IP address for the URL's host and port instead of looking the name up,
  // so an address checked beforehand is the one used.
  std::optional<std::string> pinned_address;
  RequestKind kind = RequestKind::kOther;
};

struct HttpResponse {
  int status = 0;
  // The status line after the protocol version, as the server sent it ("401 Unauthorized").
  std::string status_line;
  HttpHeaders headers;
  std::string body;
  // Connections opened for this request (0 when an idle one was reused).
  long new_connections = 0;
  // The most JSON values the body may be read as (ParseJson): a tree of many small values
  // takes many times the size of its text. Follows from the request's answer limit.
  std::size_t max_json_values = std::numeric_limits<std::size_t>::max();

  // The first value of a header (case-insensitive name); "" when absent.
  std::string_view Header(std::string_view name) const;
};

// Thread-safe: any number of requests may run at once; each borrows an easy handle (with the
// one connection it keeps) from a pool keyed by the peer.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = DefaultClientOptions());
  ~HttpClient();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (no connection, time-out, broken answer) is an error: kTimeout for
  // time-outs. So are an answer beyond the kind's size, and a redirect (3xx), which is never
  // followed. A request that may have reached the peer is never sent again on its own: a
  // reused connection that closes without an answer fails the request. Any other status the
  // server answers, 500 included, is a response.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }
  // Idle connections currently kept (tests).
  std::size_t IdleCount() const;

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The process's three clients, owned by the shared state.
struct HttpClients {
  HttpClient standard{DefaultClientOptions()};
  HttpClient transmission{TransmissionClientOptions()};
  HttpClient exchange{ExchangeClientOptions()};
};

// application/x-www-form-urlencoded text of one key or value: unreserved characters stay,
// a space becomes "+", everything else is percent-encoded with upper-case hex.
std::string FormEncode(std::string_view text);
// key=value pairs joined by "&", each side form-encoded, in the order given.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kvitra
