// Outgoing HTTP on libcurl: one client object per kind of peer, each with its own limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kvitra {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Whole exchange: connecting, sending and reading the full answer. None: no overall limit.
  std::optional<std::chrono::milliseconds> totalTimeout;
  // Connection set-up only. None: curl's own default.
  std::optional<std::chrono::milliseconds> connectTimeout;
  // Abort a transfer that moves (almost) no byte for this long. None: never.
  std::optional<std::chrono::seconds> stallTimeout;
  bool reuseConnections = true;
  // Idle connections kept for reuse, in all and per scheme/host/port.
  std::size_t maxIdle = 128;
  std::size_t maxIdlePerHost = 32;
  // An idle connection older than this is closed instead of reused.
  std::chrono::seconds idleTimeout{90};
};

// The default client: no overall limit (product lists can be large), but a peer that accepts
// and stays silent must not hold a caller forever: 10 s to connect, 120 s without a byte.
HttpClientOptions DefaultClientOptions();
// Receipt endpoints: 5 s for the whole exchange, nothing else.
HttpClientOptions TransmissionClientOptions();
// Exchange services: no limit of its own beyond the default client's guards against silence.
HttpClientOptions ExchangeClientOptions();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Replaces the client's total limit for this request only.
  std::optional<std::chrono::milliseconds> timeout;
  // Connects to this IP address for the URL's host and port instead of looking the name up,
  // so an address checked beforehand is the one used; redirects are then not followed.
  std::optional<std::string> pinnedAddress;
};

struct HttpResponse {
  int status = 0;
  // The status line after the protocol version, as the server sent it ("401 Unauthorized").
  std::string statusLine;
  HttpHeaders headers;
  std::string body;
  // Connections opened for this request (0 when an idle one was reused).
  long newConnections = 0;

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
  // time-outs. Any status the server answers, 500 included, is a response.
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
