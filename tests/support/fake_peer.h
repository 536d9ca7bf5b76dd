// Shared pieces of the in-process fake peers: programmed answers and recorded requests.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/request_context.h"

namespace kvitra::testing {

// How a fake peer delivers an answer: as a well-behaved server, or as a broken one.
enum class FakeConduct {
  kAnswer,   // the whole answer at once
  kDribble,  // the answer, head included, one byte every `interval`
  kReset,    // the head and the first `bytes` of the body, then a reset of the connection
  kHuge,     // the head, then `bytes` of filler without a length, then the connection closes
  kDrop,     // nothing: the request is read and the connection closed
};

// One answer a fake peer gives.
struct FakeAnswer {
  int status = 200;
  std::string content_type = "application/json; charset=UTF-8";  // empty: no Content-Type
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when stopping)
  web::Fields headers;                 // further header lines
  FakeConduct conduct = FakeConduct::kAnswer;
  std::chrono::milliseconds interval{0};  // kDribble
  std::size_t bytes = 0;                  // kReset, kHuge

  static FakeAnswer Of(int status, std::string content_type, std::string body) {
    FakeAnswer answer;
    answer.status = status;
    answer.content_type = std::move(content_type);
    answer.body = std::move(body);
    return answer;
  }
  static FakeAnswer Json(std::string json, int status = 200) {
    return Of(status, "application/json; charset=UTF-8", std::move(json));
  }
  static FakeAnswer Text(int status, std::string text) {
    return Of(status, "text/plain; charset=utf-8", std::move(text));
  }
  static FakeAnswer Empty(int status = 200) { return Of(status, "", ""); }
  // A redirect to `location` (which a fake may also serve, to see whether it is followed).
  static FakeAnswer Redirect(int status, std::string location) {
    FakeAnswer answer = Text(status, "moved");
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
  }
  // Status 200 and `size` bytes of JSON-like filler, streamed without being held in memory.
  static FakeAnswer Huge(std::size_t size) {
    FakeAnswer answer = Json({});
    answer.conduct = FakeConduct::kHuge;
    answer.bytes = size;
    return answer;
  }
  // The connection closes after the request was read, without an answer.
  static FakeAnswer Drop() {
    FakeAnswer answer;
    answer.conduct = FakeConduct::kDrop;
    return answer;
  }

  FakeAnswer After(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
  FakeAnswer Dribble(std::chrono::milliseconds every) && {
    conduct = FakeConduct::kDribble;
    interval = every;
    return std::move(*this);
  }
  FakeAnswer ResetAfter(std::size_t body_bytes) && {
    conduct = FakeConduct::kReset;
    bytes = body_bytes;
    return std::move(*this);
  }
};

// A request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the leading "/" and without the query: "api/pos/getConfig2"
  std::string query;  // still percent-encoded, "" when none
  web::Fields headers;
  std::string body;

  // The first value of a header (case-insensitive name); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The first decoded value of a query parameter; nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;
  // Query or form body decoded into pairs, in their order.
  static web::Fields DecodeForm(std::string_view text);
};

// Computes an answer from the request (for answers that depend on what was sent).
using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

// An HTTP/1.1 server on 127.0.0.1 (any free port) that records every request and answers what
// was programmed per path: queued one-off answers first, then a standing answer or handler,
// then the path's default. It owns its connections (a thread each, kept alive between requests),
// so an answer can also be delivered the way a broken peer would (FakeConduct). Thread-safe.
class FakePeer {
 public:
  FakePeer();
  virtual ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT/".
  std::string BaseUrl() const;

  // Standing answer for every later request to the path (no leading "/").
  void SetAnswer(const std::string& path, FakeAnswer answer);
  void SetHandler(const std::string& path, FakeHandler handler);
  // One-off answers, used in order by the next requests to the path before the standing one.
  void QueueAnswer(const std::string& path, FakeAnswer answer);
  // Back to the defaults (recorded requests stay).
  void ResetAnswers();

  // Whether recorded requests keep their bodies (handlers always see them). Off for load runs
  // that would otherwise hold every body sent.
  void KeepBodies(bool keep);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  std::size_t Count(std::string_view path) const;
  // The latest request to the path; fails the test (and returns an empty one) when none.
  RecordedRequest Last(std::string_view path) const;
  void ClearRequests();
  // Waits until at least `n` requests to the path have arrived (answers of background tasks).
  bool WaitForCount(std::string_view path, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  std::size_t Connections() const;

 protected:
  // Registers a route; `fallback` answers when nothing was programmed for the path.
  void Serve(const std::string& method, const std::string& path, FakeHandler fallback);
  // Binds and starts serving; call once after the routes are registered.
  void Begin();
  // Cuts delays short and stops serving. Derived classes whose fallbacks use their own
  // members call it first in their destructor.
  void Shutdown();

 private:
  struct Route {
    std::string method;
    FakeHandler fallback;
  };
  class Listener;

  // Serves one connection until the client or the fake ends it.
  void Converse(boost::asio::ip::tcp::socket& socket);
  // Records a request that is served and gives its answer; 404 and 405 for what is not served.
  FakeAnswer Answer(const RecordedRequest& request);
  // Waits `wait`, cut short when stopping; false when stopping.
  bool Pause(std::chrono::milliseconds wait);

  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool keep_bodies_ = true;
  std::size_t connections_ = 0;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Route, std::less<>> routes_;
  std::map<std::string, FakeHandler, std::less<>> standing_;
  std::map<std::string, std::vector<FakeAnswer>, std::less<>> queued_;
};

}  // namespace kvitra::testing
