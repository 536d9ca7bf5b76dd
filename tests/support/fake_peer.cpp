/*
 * Runs a small HTTP server inside the test program, with one thread accepting connections and one
 * more for each connection. A request is read, recorded and matched to a route, and the chosen
 * answer is then sent properly or with a deliberate fault. Routes are set up with Serve before
 * Begin starts the accepting thread; Shutdown wakes all waits and joins the threads. Two mutexes
 * are in use: the peer's guards routes, answers and records, the listener's guards its sockets and
 * threads.
 */
#include "support/fake_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <set>
#include <thread>
#include <utility>

#include "core/ascii.h"

namespace kvitra::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (AsciiEqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::QueryParam(std::string_view name) const {
  for (auto& [key, value] : DecodeForm(query)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

web::Fields RecordedRequest::DecodeForm(std::string_view text) { return web::ParseQuery(text); }

// The listening socket and the threads of the connections it accepted. Blocking calls are
// woken by shutting their sockets down, which is safe from any thread.
class FakePeer::Listener {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed,
  // so the port can be read before Start.
  explicit Listener(FakePeer& peer)
      : peer_(peer), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Start() {
    accepting_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec) return;  // shut down
        // A connection accepted during Stop is either registered before Stop takes the lock, and
        // then shut down by it, or it sees stopped_ and is dropped.
        std::lock_guard lock(mu_);
        if (stopped_) return;
        open_.insert(socket.native_handle());
        threads_.emplace_back([this, socket = std::move(socket)]() mutable {
          peer_.Converse(socket);
          // The handle is removed and closed under one lock. Otherwise Stop could shut down a
          // descriptor number that the system has already given to another socket.
          std::lock_guard done(mu_);
          open_.erase(socket.native_handle());
          boost::system::error_code ignored;
          socket.close(ignored);
        });
      }
    });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // The joins happen without the lock, because connection threads need it to finish. The
    // accepting thread is joined first so that threads_ can no longer grow; it is not joinable if
    // Start was never called.
    if (accepting_.joinable()) accepting_.join();
    for (std::thread& t : threads_) t.join();
  }

 private:
  FakePeer& peer_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread accepting_;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<int> open_;
  std::vector<std::thread> threads_;  // joined only after accepting_ ended
};

namespace {

// Without a length the header has no Content-Length, and the client can tell the end of the body
// only by the connection closing.
std::string Head(const FakeAnswer& answer, std::optional<std::size_t> length, bool keep_alive) {
  std::string reason(http::obsolete_reason(http::int_to_status(unsigned(answer.status))));
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  return head + "\r\n";
}

bool Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the client into an error return instead of a
    // signal that would end the test program. A call may take only part of the bytes, hence the
    // loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Reads one request from the connection; false at its end or on a broken request.
bool ReadRequest(tcp::socket& socket, boost::beast::flat_buffer& buffer, RecordedRequest& out,
                 bool& keep_alive) {
  http::request_parser<http::string_body> parser;
  // Both limits, 1 MiB for the header and 256 MiB for the body, lie far above the library's
  // defaults, so that large requests arrive whole.
  parser.header_limit(1 << 20);
  parser.body_limit(256 << 20);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return false;
  const auto& request = parser.get();
  const std::string target(request.target());
  const size_t question = target.find('?');
  out.method = std::string(request.method_string());
  // Drops the leading slash to match the keys of the routes. For "/api/pos/create?x=1" the
  // question mark is at 15, so 14 characters from position 1 give "api/pos/create", and the query
  // is "x=1".
  out.path = target.substr(1, question == std::string::npos ? std::string::npos : question - 1);
  out.query = question == std::string::npos ? "" : target.substr(question + 1);
  for (const auto& field : request)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = request.body();
  keep_alive = request.keep_alive();
  return true;
}

}  // namespace

FakePeer::FakePeer() : listener_(std::make_unique<Listener>(*this)), port_(listener_->Port()) {}

FakePeer::~FakePeer() { Shutdown(); }

std::string FakePeer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakePeer::Serve(const std::string& method, const std::string& path, FakeHandler fallback) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{method, std::move(fallback)};
}

void FakePeer::Begin() { listener_->Start(); }

// The flag is set under the lock and the waits are woken before the listener stops, since a
// connection thread sitting in Pause would hold up its join. The lock must be free by then because
// those threads take it too. A second call returns at once, so derived destructors may call this
// first.
void FakePeer::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  listener_->Stop();
}

// True when the full time has passed, false as soon as the peer is stopping; callers then give up
// the connection.
bool FakePeer::Pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, wait, [this] { return stopping_; });
}

void FakePeer::Converse(tcp::socket& socket) {
  {
    std::lock_guard lock(mu_);
    ++connections_;
  }
  const int fd = socket.native_handle();
  // Kept across the loop because a read may already fetch the start of the next request on the
  // connection.
  boost::beast::flat_buffer buffer;
  while (true) {
    RecordedRequest request;
    bool keep_alive = true;
    if (!ReadRequest(socket, buffer, request, keep_alive)) return;
    FakeAnswer answer = Answer(request);
    if (answer.delay.count() > 0 && !Pause(answer.delay)) return;

    switch (answer.conduct) {
      case FakeConduct::kAnswer:
        if (!Send(fd, Head(answer, answer.body.size(), keep_alive) + answer.body)) return;
        break;
      case FakeConduct::kDribble: {
        const std::string whole = Head(answer, answer.body.size(), keep_alive) + answer.body;
        for (char c : whole) {
          // One byte per send, so the duration grows with the length: 200 bytes at 10 ms take
          // about 2 seconds.
          if (!Send(fd, std::string_view(&c, 1)) || !Pause(answer.interval)) return;
        }
        break;
      }
      case FakeConduct::kReset: {
        // The header still announces the full body, so the client sees the connection break in the
        // middle of it, unless `bytes` covers the whole body.
        const size_t sent = std::min(answer.bytes, answer.body.size());
        Send(fd, Head(answer, answer.body.size(), true) + answer.body.substr(0, sent));
        const linger abort{1, 0};  // closing now sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      case FakeConduct::kHuge: {
        if (!Send(fd, Head(answer, std::nullopt, false) + "[")) return;
        std::string filler;
        while (filler.size() < (64 << 10)) filler += "\"0123456789abcdef0123456789abcdef\",";
        // Counting starts at 1 for the "[" already sent. The filler is 1873 entries of 35
        // characters, 65555 bytes, and is sent whole: for 100000 bytes two go out, 131111 in all.
        // The array is never closed.
        for (size_t sent = 1; sent < answer.bytes; sent += filler.size()) {
          if (!Send(fd, filler)) return;
        }
        return;
      }
      case FakeConduct::kDrop:
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (!keep_alive) return;
  }
}

// A queued answer goes first and is used up, then the standing handler, then the route's fallback.
// Unknown paths get 404 and wrong methods 405, and neither is recorded.
FakeAnswer FakePeer::Answer(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    auto route = routes_.find(request.path);
    if (route == routes_.end()) return FakeAnswer::Empty(404);
    if (route->second.method != request.method) return FakeAnswer::Empty(405);
    requests_.push_back(request);
    // Only the body is dropped; the request still counts for Count and WaitForCount.
    if (!keep_bodies_) requests_.back().body.clear();
    changed_.notify_all();
    if (auto q = queued_.find(request.path); q != queued_.end() && !q->second.empty()) {
      FakeAnswer answer = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return answer;
    }
    auto standing = standing_.find(request.path);
    handler = standing != standing_.end() ? standing->second : route->second.fallback;
  }
  // Runs on a copy and outside the lock, so a handler may call the peer's own methods without a
  // deadlock, and a slow one does not block other connections.
  return handler(request);
}

// Stays in force until replaced or reset, but answers queued for the path still go first.
void FakePeer::SetAnswer(const std::string& path, FakeAnswer answer) {
  SetHandler(path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakePeer::SetHandler(const std::string& path, FakeHandler handler) {
  std::lock_guard lock(mu_);
  standing_[path] = std::move(handler);
}

void FakePeer::QueueAnswer(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(answer));
}

void FakePeer::KeepBodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

// Routes and recorded requests stay, so paths go back to their fallbacks.
void FakePeer::ResetAnswers() {
  std::lock_guard lock(mu_);
  standing_.clear();
  queued_.clear();
}

std::vector<RecordedRequest> FakePeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakePeer::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> matching;
  for (const auto& r : requests_) {
    if (r.path == path) matching.push_back(r);
  }
  return matching;
}

std::size_t FakePeer::Count(std::string_view path) const { return Requests(path).size(); }

std::size_t FakePeer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// With no match the test is marked as failed but goes on with an empty record.
RecordedRequest FakePeer::Last(std::string_view path) const {
  auto matching = Requests(path);
  if (matching.empty()) {
    ADD_FAILURE() << "no request to " << path;
    return {};
  }
  return matching.back();
}

void FakePeer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Counts what has been recorded since the last ClearRequests, so it returns at once if n requests
// are already there. A request counts before its answer is sent. False means timeout or shutdown.
bool FakePeer::WaitForCount(std::string_view path, std::size_t n,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : requests_) count += r.path == path ? 1 : 0;
    return count >= n || stopping_;
  }) && !stopping_;
}

}  // namespace kvitra::testing
