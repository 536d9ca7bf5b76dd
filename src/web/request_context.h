// One HTTP exchange as a handler sees it: the request, the matched route and the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/error.h"
#include "web/http_error.h"

namespace kvitra {
class JsonWriter;
}

namespace kvitra::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;     // as sent on the request line
  std::string path;       // the target's path, still percent-encoded
  std::string raw_query;  // after "?", still percent-encoded
  Fields headers;
  std::string body;
  uint16_t local_port = 0;  // the port the connection came in on; 0 when not over a socket
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  bool committed = false;  // an answer was written; nothing more may be
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

class RequestContext {
 public:
  RequestContext(Request request, const Clock& clock);

  const Request& request() const { return request_; }
  const std::string& Method() const { return request_.method; }
  const std::string& Path() const { return request_.path; }
  const std::string& Body() const { return request_.body; }
  // The first value of a request header (names compare case-insensitively); "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // The registered pattern that matched, e.g. "/rest/exchanges/:id" (for logging).
  const std::string& RoutePattern() const { return pattern_; }
  // A decoded path parameter; "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  // The first decoded value of a query parameter; nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;
  bool HasQueryParam(std::string_view name) const { return QueryParam(name).has_value(); }

  const Clock& clock() const { return *clock_; }

  // Answers. Each one commits the answer; a second answer is refused.
  // JSON written by `write`, indented when the query has "pretty", plus one line feed.
  HandlerResult Json(int status, const std::function<void(JsonWriter&)>& write);
  // A ready JSON text, sent unchanged.
  HandlerResult JsonBlob(int status, std::string json);
  HandlerResult Blob(int status, std::string_view content_type, std::string body);
  // Status only: no body and no content type.
  HandlerResult NoContent(int status);
  HandlerResult Redirect(int status, std::string location);

  // Headers added to whatever answer is written (set by middleware and handlers).
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);

  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Called by the router when a route matched.
  void SetRoute(std::string pattern, Fields params) {
    pattern_ = std::move(pattern);
    params_ = std::move(params);
  }

 private:
  HandlerResult Commit(int status, std::string body);

  Request request_;
  const Clock* clock_;
  std::string pattern_;
  Fields params_;
  mutable std::optional<Fields> query_;  // decoded on first use
  Response response_;
};

using Handler = std::function<HandlerResult(RequestContext&)>;
using Next = Handler;
// Wraps the rest of the chain; the first registered is the outermost.
using Middleware = std::function<HandlerResult(RequestContext&, const Next&)>;

// Percent-decoding. A malformed escape fails with the text `invalid URL escape "%zz"`, naming
// that escape (at most three characters). With plus_as_space "+" becomes a space (query strings
// and form bodies).
Result<std::string> PercentDecode(std::string_view text, bool plus_as_space = false);

// "a=1&b=2" into decoded pairs in their order; malformed pairs are skipped.
Fields ParseQuery(std::string_view query);

}  // namespace kvitra::web
