// A TCP listener on 127.0.0.1 that accepts connections and never answers: for time-outs. Given
// a reply, it writes those bytes to each connection instead and closes it: a peer that answers
// something that is not HTTP.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kvitra::testing {

class SilentServer {
 public:
  explicit SilentServer(std::string reply = {});
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void Accept();

  std::string reply_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;  // kept open, never read
  std::atomic<int> accepted_{0};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kvitra::testing
