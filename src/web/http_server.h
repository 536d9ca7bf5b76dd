// The HTTP/1.1 server: Asio I/O threads read and write, handlers run on an elastic pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "web/request_context.h"
#include "web/router.h"

namespace kvitra::web {

struct ServerOptions {
  std::size_t body_limit = 16 * 1024 * 1024;  // larger bodies are refused with 413
  // Larger request headers are refused with 431. Beast cannot hold a single field of 64 KiB
  // or more, so the whole header stays below that.
  std::size_t header_limit = 64 * 1024;
  // How long a client may be slow: to send a request's headers (in all), to send the next
  // piece of its body, to take an answer, or to start its next request on a kept-alive
  // connection. Past it the connection is closed.
  std::chrono::milliseconds client_timeout = std::chrono::seconds(30);
  // Open connections at most; further clients wait in the listen queue until one ends.
  std::size_t max_connections = 500;
  std::size_t io_threads = 1;
  std::size_t max_workers = 10000;
  std::chrono::milliseconds worker_idle_timeout = std::chrono::seconds(60);
  const Clock* clock = nullptr;  // time of error answers; the system clock when null
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();  // stops serving

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registration; only before serving starts.
  void Use(Middleware middleware);
  void Add(std::string method, std::string pattern, Handler handler);
  void GET(std::string pattern, Handler h) { Add("GET", std::move(pattern), std::move(h)); }
  void POST(std::string pattern, Handler h) { Add("POST", std::move(pattern), std::move(h)); }
  void PUT(std::string pattern, Handler h) { Add("PUT", std::move(pattern), std::move(h)); }
  void DELETE(std::string pattern, Handler h) { Add("DELETE", std::move(pattern), std::move(h)); }
  // Every GET path that begins with `prefix` goes to `h`.
  void GETPrefix(std::string prefix, Handler h);

  // Binds "host:port" (empty host: all interfaces; port 0: any free port).
  Status Listen(std::string_view address);
  // The bound port, after Listen.
  uint16_t Port() const;
  // Listen, then serve on the calling thread. Returns only on failure.
  Status Run(std::string_view address);
  // Serve on background threads after Listen (tests).
  void Start();
  // Ends serving: closes the listener and every connection, waits for the I/O threads.
  void Stop();
  // Ends serving gently: stops accepting, lets the requests already taken in be answered (each
  // connection closes after its answer), waiting at most `grace`, then Stop(). True when every
  // request was answered in time. Handlers still running afterwards finish when the server goes.
  bool Shutdown(std::chrono::milliseconds grace);

  // One exchange through the middleware and the router; `refused` is a status the transport
  // already decided (413 for an oversized body). Runs on a worker thread.
  Response Handle(Request request, int refused = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvitra::web
