// A TCP relay between the program and a database server that counts round trips: each time a
// client speaks after the server did (or first) starts one. Counted over every connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace kvitra::bench {

// One thread accepts clients, and each connection gets a thread of its own that carries bytes to
// and from the upstream port on 127.0.0.1. All of them add to one counter, so a caller points its
// client at Port() and compares RoundTrips() before and after the work it measures.
class RoundTripProxy {
 public:
  explicit RoundTripProxy(uint16_t upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    sockaddr_in at = Loopback(0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 64);
    socklen_t size = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~RoundTripProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The shutdown above makes a blocked accept fail, which ends Accept. Joining it first means no
    // relay is added while the list is walked; an idle relay sees stopping_ within its 200 ms
    // poll.
    accepter_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : relays_) t.join();
  }
  RoundTripProxy(const RoundTripProxy&) = delete;
  RoundTripProxy& operator=(const RoundTripProxy&) = delete;

  uint16_t Port() const { return port_; }
  uint64_t RoundTrips() const { return trips_.load(); }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
  }

  void Accept() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = Loopback(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Nagle's algorithm could hold back small messages and add a delay of the relay's own to an
      // exchange.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  // Copies both ways until either side closes (or the relay stops).
  void Relay(int client, int server) {
    // Starts true so that the client's first bytes count even if the server has said nothing; a
    // greeting from the server adds no trip.
    bool server_spoke_last = true;
    char buffer[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool closed = false;
      for (int side = 0; side < 2 && !closed; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
          break;
        }
        // Counted before forwarding, so a trip is in the total by the time its reply arrives.
        // Reads from client, client, server, client give 2, as the second follows the client's
        // own.
        if (side == 0 && server_spoke_last) ++trips_;
        server_spoke_last = side == 1;
        // A write may take only part of the buffer, so the rest is offered again until all n bytes
        // are gone.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(fds[1 - side].fd, buffer + sent, size_t(n - sent));
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  const uint16_t upstream_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> trips_{0};
  std::mutex mu_;
  std::list<std::thread> relays_;
  std::thread accepter_;
};

}  // namespace kvitra::bench
