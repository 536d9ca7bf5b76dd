#include "support/http_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "support/answer_log.h"

namespace kvitra::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  std::string joined;
  for (const auto& [key, value] : headers) {
    if (!SameName(key, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

bool HttpAnswer::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return true;
  }
  return false;
}

HttpTestClient::HttpTestClient(uint16_t port, std::string host)
    : host_(std::move(host)), port_(port), socket_(ioc_) {}

bool HttpTestClient::EnsureConnected(std::string& error) {
  if (connected_) return true;
  beast::error_code ec;
  // The old socket may be closed or broken, so each connection starts with a new one.
  socket_ = tcp::socket(ioc_);
  socket_.connect(tcp::endpoint(net::ip::make_address(host_), port_), ec);
  if (ec) {
    error = "connect: " + ec.message();
    return false;
  }
  // A server that never answers fails the test instead of hanging it.
  timeval timeout{20, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Leftover bytes belong to the previous connection and would be parsed as the start of the next
  // answer.
  buffer_.clear();
  connected_ = true;
  return true;
}

HttpAnswer HttpTestClient::Request(std::string_view method, std::string_view target,
                                   std::string body, const HeaderList& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, host_ + ":" + std::to_string(port_));
  for (const auto& [name, value] : headers) {
    if (!SameName(name, "Host")) {
      req.insert(name, value);
    } else if (value.empty()) {
      req.erase(http::field::host);
    } else {
      req.set(http::field::host, value);
    }
  }
  const bool has_length = req.find(http::field::content_length) != req.end();
  req.body() = std::move(body);
  if (!has_length && (!req.body().empty() || method == "POST" || method == "PUT")) {
    req.prepare_payload();
  }
  std::ostringstream raw;
  raw << req;
  HttpAnswer answer = SendRaw(raw.str(), method == "HEAD");
  if (recorded_) RecordAnswer(method, target, answer);
  return answer;
}

HttpAnswer HttpTestClient::SendRaw(std::string_view bytes, bool head) {
  HttpAnswer answer;
  if (!EnsureConnected(answer.error)) return answer;
  beast::error_code ec;
  net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
  if (ec) {
    // The server may answer and close before taking everything; its answer still counts.
    answer = ReadAnswer(head);
    // When nothing could be read either, the write error replaces the read error, as it came
    // first.
    if (answer.status == 0) answer.error = "write: " + ec.message();
    return answer;
  }
  return ReadAnswer(head);
}

HttpAnswer HttpTestClient::ReadAnswer(bool head) {
  HttpAnswer answer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // The answer to a HEAD may announce a length without sending a body; the parser would otherwise
  // wait for those bytes.
  parser.skip(head);
  beast::error_code ec;
  // Wraps buffer_ without copying it, so bytes read beyond this answer stay there for the next
  // call.
  auto buffer = net::dynamic_buffer(buffer_);
  http::read(socket_, buffer, parser, ec);
  if (ec) {
    answer.error = "read: " + ec.message();
    connected_ = false;
    return answer;
  }
  const auto& res = parser.get();
  answer.status = res.result_int();
  for (const auto& field : res) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = res.body();
  if (!res.keep_alive()) {
    beast::error_code ignored;
    socket_.close(ignored);
    connected_ = false;
  }
  return answer;
}

bool HttpTestClient::WaitForClose() {
  std::string error;
  if (!EnsureConnected(error)) return false;
  char byte;
  beast::error_code ec;
  socket_.read_some(net::buffer(&byte, 1), ec);
  if (!ec) return false;
  connected_ = false;
  // A reset counts as a close too. Other read errors give false, though the connection is given up
  // in each case.
  return ec == net::error::eof || ec == net::error::connection_reset;
}

}  // namespace kvitra::testing
