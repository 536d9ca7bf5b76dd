// A small synchronous HTTP/1.1 client for talking to servers under test on 127.0.0.1.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvitra::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;  // 0: no answer; see error
  HeaderList headers;
  std::string body;
  std::string error;

  // Every value of the header (case-insensitive name), joined by ", "; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Keeps one connection open across requests and reconnects after the server closed it.
class HttpTestClient {
 public:
  explicit HttpTestClient(uint16_t port, std::string host = "127.0.0.1");

  // A "Host" among `headers` replaces the client's own (an empty one sends none).
  HttpAnswer Request(std::string_view method, std::string_view target, std::string body = {},
                     const HeaderList& headers = {});
  HttpAnswer Get(std::string_view target) { return Request("GET", target); }

  // Sends the bytes as they are and reads one answer; `head`: the answer carries no body.
  HttpAnswer SendRaw(std::string_view bytes, bool head = false);

  // Blocks until the server closes the connection (true) or sends something or the read
  // fails otherwise (false).
  bool WaitForClose();

  // Keeps this client's answers out of the record checked against the API reference: for
  // servers that register the service's paths with stub handlers.
  void Unrecorded() { recorded_ = false; }

 private:
  bool EnsureConnected(std::string& error);
  HttpAnswer ReadAnswer(bool head);

  std::string host_;
  uint16_t port_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;  // bytes read past the last answer
  bool connected_ = false;
  bool recorded_ = true;
};

}  // namespace kvitra::testing
