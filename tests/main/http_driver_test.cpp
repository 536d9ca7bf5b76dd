// The running program against hostile HTTP clients on raw sockets: malformed, oversized, slow,
// pipelined and smuggling requests. After each the service must still answer a normal request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/kvitra_binary.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kBinary;

// A TCP connection to the service that sends bytes exactly as given.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // Everything the server sends until it closes the connection (`closed`) or `timeout` passes.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received ReadUntilClose(std::chrono::milliseconds timeout = 10s) {
    Received got;
    const auto deadline = Clock::now() + timeout;
    char chunk[64 * 1024];
    for (auto left = timeout; left > 0ms;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {  // end of stream or reset
        got.closed = true;
        break;
      }
      got.bytes.append(chunk, std::size_t(n));
    }
    return got;
  }

  // Whatever arrives within `timeout` after the first bytes, or nothing.
  std::string ReadSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return {};
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, std::size_t(n)) : std::string();
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The statuses of the complete answers in `bytes`, in order.
std::vector<int> Statuses(std::string_view bytes) {
  std::vector<int> statuses;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) break;
    statuses.push_back(parser.get().result_int());
    bytes.remove_prefix(used);
  }
  return statuses;
}

// The built program on a free port of 127.0.0.1, on SQLite in a folder of its own.
class Service {
 public:
  struct Options {
    int client_timeout_seconds = 2;  // short, so that slow clients are given up on quickly
    int max_connections = 0;         // 0: the default
    int max_open_files = 0;          // 0: the machine's limit
  };

  explicit Service(Options options) : port_(testing::FreePort()) {
    std::string http = "[http]\nhost = 127.0.0.1\nport = " + std::to_string(port_) +
                       "\nclientTimeout = " + std::to_string(options.client_timeout_seconds) + "\n";
    if (options.max_connections) {
      http += "maxConnections = " + std::to_string(options.max_connections) + "\n";
    }
    dir_.Write("kvitra.ini", "[General]\nworkDir = " + dir_.str() +
                                 "\n[db]\ndriver = QSQLITE\nname = pos.db\n" + http);
    testing::SpawnOptions spawn{.max_open_files = options.max_open_files};
    if (options.max_open_files > 0) {
      // The sanitizer checks the object of a virtual call through a pipe of its own: with every
      // descriptor taken that check cannot run and reports a sound object as broken.
      const char* ubsan = std::getenv("UBSAN_OPTIONS");
      spawn.env.push_back(std::string("UBSAN_OPTIONS=") + (ubsan ? ubsan : "") +
                          ":suppressions=" + dir_.Write("ubsan.supp", "vptr_check:*\n"));
    }
    process_ = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{kBinary},
                                                            dir_.str(), spawn);
  }

  bool Started() { return testing::WaitForPort(port_); }
  int port() const { return port_; }
  testing::BackgroundProcess& process() { return *process_; }
  std::string Output() { return process_->Stdout() + process_->Stderr(); }

  // A normal request on a new connection is answered as always.
  ::testing::AssertionResult StillAnswers() {
    if (!process_->Running()) return ::testing::AssertionFailure() << "ended\n" << Output();
    const auto answer = testing::HttpTestClient(uint16_t(port_)).Get("/");
    if (answer.status != 301 || answer.Header("Location") != "/web") {
      return ::testing::AssertionFailure()
             << "status " << answer.status << " " << answer.error << "\n"
             << Output();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  testing::TempDir dir_;
  int port_;
  std::unique_ptr<testing::BackgroundProcess> process_;
};

struct RefusalCase {
  std::string name;
  std::string request;
  int status;
};

class HttpDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Started()) << service_.Output(); }

  // Sends `bytes` on a new connection and reads until the server closes it.
  RawConnection::Received Exchange(std::string_view bytes) {
    RawConnection connection(service_.port());
    EXPECT_TRUE(connection.connected());
    connection.Send(bytes);
    return connection.ReadUntilClose();
  }

  // Each case is answered with its status alone, the connection is closed and the service
  // goes on answering.
  void ExpectRefusals(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = Exchange(c.request);
      EXPECT_EQ(Statuses(got.bytes), std::vector<int>{c.status}) << got.bytes.substr(0, 300);
      EXPECT_TRUE(got.closed);
      ASSERT_TRUE(service_.StillAnswers());
    }
  }

  Service service_{{}};
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

std::string ManyFields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  return fields;
}

TEST_F(HttpDriverTest, MalformedRequestsAreAnswered400) {
  const std::vector<RefusalCase> cases = {
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
      {"field without colon", Get("/", "Broken field\r\n"), 400},
      {"NUL in a value", Get("/", std::string("X: a\0b\r\n", 8)), 400},
      {"length not a number", Get("/", "Content-Length: abc\r\n"), 400},
      {"two lengths", Get("/", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab", 400},
      {"bad chunk size",
       "POST /nope HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  ExpectRefusals(cases);
}

TEST_F(HttpDriverTest, OversizedHeadersAre431) {
  const std::vector<RefusalCase> cases = {
      // Beast cannot store a field value of 65534 bytes or more.
      {"value of 65534 bytes", Get("/", "X: " + std::string(65534, 'A') + "\r\n"), 431},
      {"value of 1 MiB", Get("/", "X: " + std::string(1 << 20, 'A') + "\r\n"), 431},
      {"name of 70000 bytes", Get("/", std::string(70000, 'N') + ": v\r\n"), 431},
      {"20000 fields", Get("/", ManyFields(20000)), 431},
      {"target of 70000 bytes", Get("/" + std::string(70000, 'p')), 431},
  };
  ExpectRefusals(cases);

  // Just under the limit is still a normal request.
  for (const auto& fields : {"X: " + std::string(60000, 'A') + "\r\n", ManyFields(5000)}) {
    RawConnection connection(service_.port());
    connection.Send(Get("/", fields + "Connection: close\r\n"));
    EXPECT_EQ(Statuses(connection.ReadUntilClose().bytes), std::vector<int>{301});
  }
}

TEST_F(HttpDriverTest, OversizedBodyIs413) {
  const auto got = Exchange("POST /nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                            std::to_string(16 * 1024 * 1024 + 1) + "\r\n\r\nabc");
  EXPECT_EQ(Statuses(got.bytes), std::vector<int>{413});
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(service_.StillAnswers());
}

TEST_F(HttpDriverTest, SmugglingFramingIsRefused) {
  // Whatever follows the header would be the next request if the body were not framed right.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  auto post = [&](std::string_view fields, std::string_view body) {
    return "POST /nope HTTP/1.1\r\nHost: localhost\r\n" + std::string(fields) + "\r\n" +
           std::string(body) + smuggled;
  };
  const std::vector<RefusalCase> cases = {
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n", ""), 400},
      {"gzip alone", post("Transfer-Encoding: gzip\r\n", ""), 400},
      {"empty list", post("Transfer-Encoding: ,\r\n", ""), 400},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n", chunked_body), 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", chunked_body), 400},
      {"gzip with a length",
       post(
           "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
           ""),
       400},
      {"chunked with a length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", ""),
       400},
      {"chunked field, then gzip field",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", ""), 400},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunked_body), 501},
      {"gzip field, then chunked field",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_body), 501},
      {"unknown coding", post("Transfer-Encoding: x-rot13 , Chunked\r\n", chunked_body), 501},
  };
  ExpectRefusals(cases);

  // Plain chunked framing, any letter case: the body is read and the next request follows.
  RawConnection connection(service_.port());
  connection.Send(post("Transfer-Encoding: CHUNKED\r\n", chunked_body));
  std::string bytes;
  for (int i = 0; i < 50 && Statuses(bytes).size() < 2; ++i) bytes += connection.ReadSome(2s);
  EXPECT_EQ(Statuses(bytes), (std::vector<int>{404, 404}));
}

TEST_F(HttpDriverTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection connection(service_.port());
  connection.Send(
      Get("/") + "POST /nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello" +
      Get("/web") + Get("/rest/keycloak.json", "Connection: close\r\n") + Get("/never-read"));
  const auto got = connection.ReadUntilClose();
  EXPECT_TRUE(got.closed);
  const auto statuses = Statuses(got.bytes);
  ASSERT_EQ(statuses.size(), 4u) << got.bytes;
  EXPECT_EQ(statuses[0], 301);
  EXPECT_EQ(statuses[1], 404);
  EXPECT_EQ(statuses[2], 301);
  EXPECT_TRUE(service_.StillAnswers());
}

TEST_F(HttpDriverTest, SlowClientsAreDisconnected) {
  // Opened together, so that their deadlines run at the same time.
  struct Stall {
    std::string name, request;
  };
  const std::vector<Stall> stalled = {
      {"headers stop", "GET / HTTP/1.1\r\nHost: localhost\r\n"},
      {"body stops", "POST /nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nhalf"},
      {"chunked body stops",
       "POST /nope HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {"body stops after 100-continue",
       "POST /nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\nExpect: "
       "100-continue\r\n\r\n"},
      {"idle after an answer", Get("/")},
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const auto& c : stalled) {
    connections.push_back(std::make_unique<RawConnection>(service_.port()));
    connections.back()->Send(c.request);
  }

  // One byte every 100 ms is progress, but the headers as a whole must arrive in time.
  RawConnection trickle(service_.port());
  const std::string request = Get("/", "X-Padding: " + std::string(100, 'p') + "\r\n");
  const auto start = Clock::now();
  bool cut = false;
  for (char byte : request) {
    if (!trickle.Send(std::string_view(&byte, 1)) || Clock::now() - start > 10s) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut || trickle.ReadUntilClose().bytes.empty()) << "trickled headers answered";

  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(stalled[i].name);
    EXPECT_TRUE(connections[i]->ReadUntilClose().closed);
  }
  EXPECT_TRUE(service_.StillAnswers());
}

TEST_F(HttpDriverTest, BodyThatKeepsComingIsNotCutOff) {
  // Each piece comes well within the client time-out (2 s), the whole body takes longer.
  RawConnection connection(service_.port());
  connection.Send("POST /nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
  for (std::string_view piece : {"ab", "cd", "ef", "gh", "ij"}) {
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(connection.Send(piece));
  }
  EXPECT_EQ(Statuses(connection.ReadSome(10s)), std::vector<int>{404});
}

TEST(HttpDriverLimitsTest, ConnectionsBeyondTheCapWait) {
  Service service({.client_timeout_seconds = 30, .max_connections = 3});
  ASSERT_TRUE(service.Started()) << service.Output();

  testing::HttpTestClient kept_alive(uint16_t(service.port()));
  ASSERT_EQ(kept_alive.Get("/").status, 301);
  std::optional<RawConnection> idle1(std::in_place, service.port());
  RawConnection idle2(service.port());
  // Fourth connection: the kernel takes it, the service leaves it waiting.
  RawConnection waiting(service.port());
  ASSERT_TRUE(waiting.Send(Get("/")));
  EXPECT_EQ(waiting.ReadSome(300ms), "") << "served beyond the cap";

  // The connections it holds are served as before.
  EXPECT_EQ(kept_alive.Get("/web").status, 301);

  idle1.reset();  // its slot goes to the waiting connection
  EXPECT_EQ(Statuses(waiting.ReadSome(10s)), std::vector<int>{301});
}

TEST(HttpDriverLimitsTest, RunningOutOfDescriptorsIsSurvived) {
  // Far fewer descriptors than the connection cap: accepting fails with EMFILE.
  Service service({.client_timeout_seconds = 30, .max_open_files = 48});
  ASSERT_TRUE(service.Started()) << service.Output();
  ASSERT_TRUE(service.StillAnswers());
  {
    std::vector<std::unique_ptr<RawConnection>> hogs;
    for (int i = 0; i < 64; ++i) {
      hogs.push_back(std::make_unique<RawConnection>(service.port()));
      hogs.back()->Send("POST /nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
    }
    ASSERT_TRUE(service.process().WaitForOutput("accept error")) << service.Output();
    EXPECT_TRUE(service.process().Running()) << service.Output();
  }
  // The hogs are gone: their descriptors come back and the queue is served.
  EXPECT_TRUE(service.StillAnswers());
}

}  // namespace
}  // namespace kvitra
