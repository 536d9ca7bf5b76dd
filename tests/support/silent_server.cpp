/*
 * Accepts loopback connections on a background thread, one accept at a time, each handler starting
 * the next. After construction, held_ is touched on that thread only, which is why the destructor
 * posts its cleanup there.
 */
#include "support/silent_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace kvitra::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

SilentServer::SilentServer(std::string reply)
    : reply_(std::move(reply)),
      acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once without work.
  Accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

SilentServer::~SilentServer() {
  // Closing the acceptor fails the pending accept, which is then not renewed, so run() ends and
  // join returns.
  net::post(ioc_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : held_) s.close(ignored);
  });
  thread_.join();
}

void SilentServer::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;
    ++accepted_;
    if (!reply_.empty()) {
      boost::system::error_code ignored;
      net::write(socket, net::buffer(reply_), ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    } else {
      // Kept because destroying the socket would close the connection.
      held_.push_back(std::move(socket));
    }
    Accept();
  });
}

}  // namespace kvitra::testing
