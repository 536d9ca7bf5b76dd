#include "support/silent_server.h"

#include <boost/asio/post.hpp>

namespace kvitra::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

SilentServer::SilentServer()
    : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  Accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

SilentServer::~SilentServer() {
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
    held_.push_back(std::move(socket));
    Accept();
  });
}

}  // namespace kvitra::testing
