#include "web/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "web/middleware.h"
#include "web/transfer_coding.h"
#include "web/worker_pool.h"

namespace kvitra::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The requests taken in and not yet answered, so that a shutdown can let them finish.
class OpenRequests {
 public:
  void Begin() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++open_;
  }
  void End() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--open_ == 0) idle_.NotifyAll();
  }
  // Once closing, every connection closes after its answer.
  bool Closing() const { return closing_.load(); }
  // Starts closing; true once no request is open, false when `grace` ran out first.
  bool Drain(std::chrono::milliseconds grace) EXCLUDES(mu_) {
    closing_.store(true);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    MutexLock lock(mu_);
    while (open_ != 0) {
      if (!idle_.WaitUntil(mu_, deadline)) return open_ == 0;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar idle_;
  std::size_t open_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> closing_{false};
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)), clock(options.clock ? options.clock : &system_clock) {
    pool.emplace(options.max_workers, options.worker_idle_timeout);
  }

  ServerOptions options;
  SystemClock system_clock;
  const Clock* clock;
  Router router;
  std::vector<Middleware> middleware;
  OpenRequests requests;  // outlives the sessions, which the I/O context owns

  // Declared before the io_context: connections it still holds end while it is destroyed.
  Mutex connections_mu;
  std::size_t openConnections GUARDED_BY(connections_mu) = 0;
  bool acceptPaused GUARDED_BY(connections_mu) = false;  // at the cap
  bool stopped GUARDED_BY(connections_mu) = false;

  // Declared before the pool: workers still post their answers here while the pool drains.
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  // Kept from Listen: the acceptor belongs to the I/O threads once they run.
  uint16_t port = 0;
  // Keeps the I/O threads running while a shutdown waits for answers with nothing else pending.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> drain_work;
  std::optional<WorkerPool> pool;
  std::vector<std::thread> threads;
  std::chrono::milliseconds accept_backoff{0};  // only touched by the one pending accept
  // Made before descriptors can run out: waiting to accept again then allocates nothing.
  net::steady_timer accept_retry{ioc};

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void RetryAcceptLater(std::string_view reason);
  void ConnectionEnded();
  void RunIo();
  HttpServer* owner = nullptr;
};

namespace {

// Time a refused client gets to finish sending before the connection is closed, so that it
// reads the refusal instead of a reset.
constexpr auto kLingerTimeout = std::chrono::seconds(5);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer& server, const ServerOptions& options, WorkerPool& pool,
          OpenRequests& requests, std::function<void()> on_end)
      : stream_(std::move(socket)),
        server_(server),
        options_(options),
        pool_(pool),
        requests_(requests),
        on_end_(std::move(on_end)) {
    beast::error_code ignored;
    local_port_ = stream_.socket().local_endpoint(ignored).port();
    // For the worker's write of the answer (Write); the async operations do not depend on it.
    beast::error_code failed;
    stream_.socket().non_blocking(true, failed);
    non_blocking_ = !failed;
  }
  ~Session() {
    EndRequest();  // an answer that was never written still ends its request
    on_end_();
  }

  void Start() {
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this()] { self->Guarded([&] { self->ReadHeader(); }); });
  }

 private:
  // Runs one step of the connection's work. Whatever it throws ends this connection only.
  template <class Step>
  void Guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      log::Error("http: connection dropped: {}", e.what());
      Close();
    } catch (...) {
      log::Error("http: connection dropped: unknown exception");
      Close();
    }
  }

  template <class Member>
  auto Continue(Member member) {
    return [self = shared_from_this(), member](beast::error_code ec, std::size_t n) {
      self->Guarded([&] { ((*self).*member)(ec, n); });
    };
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(options_.header_limit));
    parser_->body_limit(options_.body_limit);
    stream_.expires_after(options_.client_timeout);  // for the whole header
    http::async_read_header(stream_, buffer_, *parser_, Continue(&Session::OnHeader));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return FailRead(ec);
    const auto& req = parser_->get();
    if (req.find(http::field::transfer_encoding) != req.end()) {
      if (int refused = RefuseFraming(req)) return Refuse(refused);
    }
    if (auto length = parser_->content_length(); length && *length > options_.body_limit) {
      return Refuse(413);
    }
    if (AsciiEqualsIgnoreCase(std::string_view(req[http::field::expect]), "100-continue")) {
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     req.version());
      stream_.expires_after(options_.client_timeout);
      http::async_write(stream_, *continue_, Continue(&Session::OnContinueSent));
      return;
    }
    ReadBody();
  }

  // The Transfer-Encoding fields, read as one list in the order they came.
  int RefuseFraming(const http::request<http::string_body>& req) const {
    std::string codings;
    for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
      codings.append(it->value()).push_back(',');
    }
    if (int refused = RefuseTransferCoding(codings)) return refused;
    return parser_->chunked() ? 0 : 400;  // the parser must frame it the same way
  }

  void OnContinueSent(beast::error_code ec, std::size_t) {
    if (ec) return Close();
    ReadBody();
  }

  // Piece by piece, so that the deadline is for progress, not for the whole body.
  void ReadBody() {
    if (parser_->is_done()) {
      stream_.expires_never();  // handlers may take as long as they need
      return Dispatch(0);
    }
    stream_.expires_after(options_.client_timeout);
    http::async_read_some(stream_, buffer_, *parser_, Continue(&Session::OnBody));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec) return FailRead(ec);
    ReadBody();
  }

  void FailRead(beast::error_code ec) {
    // A declared length over the limit fails while the header is read.
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::header_limit) {
      return Reject(http::status::request_header_fields_too_large);
    }
    const bool parse_error = ec.category() == beast::error_code(http::error::bad_target).category();
    if (parse_error && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(http::status::bad_request);
    }
    Close();  // end of stream, timeout, reset
  }

  // A request the transport refuses before it could be read whole: a plain answer, then close.
  void Reject(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::to_string(int(status)) + " " + std::string(http::obsolete_reason(status));
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(options_.client_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        self->Guarded([&] { ec ? self->Close() : self->Linger(); });
                      });
  }

  // A request refused on its header: answered through the middleware, then the connection
  // closes without reading what follows.
  void Refuse(int status) {
    drain_ = true;
    Dispatch(status);
  }

  void Dispatch(int refused) {
    auto& req = parser_->get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    std::string_view target = request.target;
    // Absolute form ("http://host/path"): only the path and query count.
    if (const auto scheme = target.find("://"); !target.starts_with('/') && scheme != target.npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == target.npos ? std::string_view("/") : target.substr(slash);
    }
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.raw_query = target.substr(question + 1);
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!refused) request.body = std::move(req.body());
    request.local_port = local_port_;
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    requests_.Begin();
    request_open_ = true;
    keep_alive_ = !drain_ && req.keep_alive();
    parser_.reset();
    stream_.expires_never();

    pool_.Submit([self = shared_from_this(), request = std::move(request), refused]() mutable {
      try {
        Response res = self->server_.Handle(std::move(request), refused);
        // Nothing else touches the connection while its handler runs, so the worker writes
        // the answer itself instead of waking an I/O thread for it; once the server has
        // stopped, the connection is dropped unanswered as every other one is.
        self->Guarded([&] { self->Stopped() ? self->Close() : self->Write(std::move(res)); });
      } catch (...) {
        log::Error("http: connection dropped: the answer could not be made");
        net::post(self->stream_.get_executor(), [self] { self->Close(); });
      }
    });
  }

  void Write(Response answer) {
    serializer_.reset();  // it refers to the last answer
    res_ = {};
    res_.version(version_);
    res_.result(unsigned(answer.status));
    for (auto& [name, value] : answer.headers) res_.insert(name, value);
    if (requests_.Closing()) keep_alive_ = false;  // the last answer on this connection
    res_.keep_alive(keep_alive_);
    const unsigned status = unsigned(answer.status);
    const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
    if (bodiless) {
      res_.body().clear();
      res_.prepare_payload();
    } else if (head_) {
      res_.content_length(answer.body.size());
    } else {
      res_.body() = std::move(answer.body);
      res_.prepare_payload();
    }
    // Most answers fit the socket's buffer: written at once without blocking. What does not fit
    // is written by the I/O threads under the write deadline.
    serializer_.emplace(res_);
    beast::error_code ec = net::error::would_block;
    if (non_blocking_) http::write(stream_.socket(), *serializer_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      stream_.expires_after(options_.client_timeout);
      http::async_write(stream_, *serializer_, Continue(&Session::OnWrite));
      return;
    }
    OnWrite(ec, 0);
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    EndRequest();
    if (ec) return Close();
    if (drain_) return Linger();
    if (!keep_alive_) return Close();
    ReadHeader();
  }

  // Half-close, then read and drop whatever the client still sends until it closes, so that it
  // reads the answer instead of a reset.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTimeout);
    Discard();
  }

  void Discard() {
    stream_.async_read_some(net::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->Guarded([&] { ec ? self->Close() : self->Discard(); });
                            });
  }

  bool Stopped() {
    auto& context = net::query(stream_.get_executor(), net::execution::context);
    return static_cast<net::io_context&>(context).stopped();
  }

  void EndRequest() {
    if (std::exchange(request_open_, false)) requests_.End();
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  HttpServer& server_;
  const ServerOptions& options_;
  WorkerPool& pool_;
  OpenRequests& requests_;
  bool request_open_ = false;  // taken in and not yet answered
  std::function<void()> on_end_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::array<char, 16 * 1024> discard_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool drain_ = false;
  bool non_blocking_ = false;  // the socket's own writes never block
  uint16_t local_port_ = 0;
};

// "host:port"; empty host means every interface.
Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail("unknown port");
  }
  return std::pair{std::string(host), uint16_t(value)};
}

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    try {
      OnAccept(ec, std::move(socket));
    } catch (const std::exception& e) {  // the acceptor must keep going whatever happens
      RetryAcceptLater(e.what());
    }
  });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
  // Out of descriptors (EMFILE, ENFILE) and the like: the connection waits in the queue.
  if (ec) return RetryAcceptLater(ec.message());
  if (accept_backoff.count() != 0) {
    log::Info("http: accepting connections again");
    accept_backoff = {};
  }
  auto session = std::make_shared<Session>(std::move(socket), *owner, options, *pool, requests,
                                           [this] { ConnectionEnded(); });
  bool more = true;
  {
    MutexLock lock(connections_mu);
    ++openConnections;
    if (openConnections >= std::max<std::size_t>(options.max_connections, 1)) {
      acceptPaused = true;  // the next connection to end resumes accepting
      more = false;
    }
  }
  session->Start();
  if (more) Accept();
}

void HttpServer::Impl::RetryAcceptLater(std::string_view reason) {
  constexpr std::chrono::milliseconds k_first{50}, k_longest{1000};
  // Logged once per run of failures: every line opens the log file, which needs a descriptor.
  if (accept_backoff.count() == 0) log::Warning("http: accept error: {}", reason);
  accept_backoff = std::clamp(accept_backoff * 2, k_first, k_longest);
  accept_retry.expires_after(accept_backoff);
  accept_retry.async_wait([this](beast::error_code ec) {
    if (!ec) Accept();
  });
}

void HttpServer::Impl::ConnectionEnded() {
  MutexLock lock(connections_mu);
  --openConnections;
  if (acceptPaused && !stopped) {
    acceptPaused = false;
    net::post(ioc, [this] { Accept(); });
  }
}

// An exception out of a handler would end the thread, and with it the process: log it and go
// on serving.
void HttpServer::Impl::RunIo() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::Error("http: {}", e.what());
    } catch (...) {
      log::Error("http: unknown exception");
    }
  }
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->owner = this;
}

HttpServer::~HttpServer() {
  Stop();
  // Let running handlers finish while the router and middleware they use still exist.
  impl_->pool.reset();
}

void HttpServer::Use(Middleware middleware) { impl_->middleware.push_back(std::move(middleware)); }

void HttpServer::Add(std::string method, std::string pattern, Handler handler) {
  impl_->router.Add(std::move(method), std::move(pattern), std::move(handler));
}

void HttpServer::GETPrefix(std::string prefix, Handler h) {
  impl_->router.AddPrefix("GET", std::move(prefix), std::move(h));
}

Status HttpServer::Listen(std::string_view address) {
  auto split = SplitAddress(address);
  if (!split) return Fail("listen tcp " + std::string(address) + ": " + split.error().message);
  const auto& [host, port] = *split;
  auto failed = [&](std::string_view op, const beast::error_code& ec) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(op) + ": " +
                ec.message());
  };
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return failed("lookup " + host, ec);
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(impl_->ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 here: all IPv4 interfaces instead
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket", ec);
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

uint16_t HttpServer::Port() const { return impl_->port; }

Status HttpServer::Run(std::string_view address) {
  if (auto listening = Listen(address); !listening) return listening;
  impl_->Accept();
  for (std::size_t i = 1; i < impl_->options.io_threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->RunIo(); });
  }
  impl_->RunIo();
  return Fail("http: server stopped");
}

void HttpServer::Start() {
  impl_->Accept();
  const std::size_t n = impl_->options.io_threads ? impl_->options.io_threads : 1;
  for (std::size_t i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] { impl_->RunIo(); });
  }
}

void HttpServer::Stop() {
  {
    MutexLock lock(impl_->connections_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  if (impl_->acceptor) {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
  }
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
  impl_->drain_work.emplace(impl_->ioc.get_executor());
  // The acceptor belongs to the I/O threads.
  net::post(impl_->ioc, [d = impl_.get()] {
    beast::error_code ignored;
    if (d->acceptor) d->acceptor->close(ignored);
  });
  const bool answered = impl_->requests.Drain(grace);
  Stop();
  return answered;
}

Response HttpServer::Handle(Request request, int refused) const {
  const Impl& d = *impl_;
  RequestContext ctx(std::move(request), *d.clock);
  Next chain;
  if (refused) {
    chain = [refused](RequestContext&) -> HandlerResult {
      return std::unexpected(HttpError(refused));
    };
  } else if (auto match = d.router.Find(ctx.Method(), ctx.Path()); match.handler) {
    ctx.SetRoute(std::move(match.pattern), std::move(match.params));
    chain = [handler = match.handler](RequestContext& c) { return (*handler)(c); };
  } else {
    chain = [status = match.status](RequestContext&) -> HandlerResult {
      return std::unexpected(HttpError(status));
    };
  }
  for (auto it = d.middleware.rbegin(); it != d.middleware.rend(); ++it) {
    chain = [layer = &*it, next = std::move(chain)](RequestContext& c) {
      return (*layer)(c, next);
    };
  }
  HandlerResult result;
  try {
    result = chain(ctx);
  } catch (...) {
    // Without the recovery layer an escaping exception must still not end the process.
    result = std::unexpected(HttpError(500));
  }
  if (!result) WriteDefaultError(ctx, result.error());
  if (!ctx.response().committed) ctx.NoContent(200).IgnoreError();
  return std::move(ctx.response());
}

}  // namespace kvitra::web
