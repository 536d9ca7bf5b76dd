/*
 * Runs an HTTP server on a loopback port and checks its answers, log lines and shutdown through
 * real connections. The fixture writes a small folder with an ini file and static files, installs
 * the middleware, adds the application's routes and a few of its own, and then listens and starts.
 * Handlers, the log sink and the trace callback run on the server's threads, so what is collected
 * there is shared with the test under one mutex. Tests about concurrency add routes to the running
 * server and steer the handlers with promises. The last two tests use bare servers without the
 * fixture.
 */
#include "web/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/log_format.h"
#include "core/log_setup.h"
#include "support/http_test_client.h"
#include "web/error_answer.h"
#include "web/middleware.h"
#include "web/origin_guard.h"
#include "web/routes.h"

namespace kvitra::web {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpTestClient;

// Time stands still, so the date in an error answer can be compared as plain text.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint t) : t_(t) {}
  TimePoint Now() const override { return t_; }

 private:
  TimePoint t_;
};

// 2024-03-01 12:00:05 in the process's local time.
TimePoint LocalNoonFirstOfMarch() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_sec = 5;
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March. With -1 here mktime works out
  // itself whether summer time applies; a wrong fixed value could shift the hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown must remove it. It is set before the server exists so
    // that start-up lines are kept too.
    log::SetLineSinkForTesting([this](log::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    app_dir_ = fs::temp_directory_path() /
               ("kvitra_web_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(app_dir_ / "static" / "sub");
    // Every origin allowed: the cross-origin answers stay those of an open service.
    Write(app_dir_ / "kvitra.ini", "[http]\nport=1\nallowedOrigins = *\n");
    Write(app_dir_ / "static" / "index.html", "<html>front</html>");
    Write(app_dir_ / "static" / "app.js", "let a = 1;");
    Write(app_dir_ / "static" / "x", "file x");
    // 8 bytes of PNG signature and 4 of text make the 12. The file has no extension, so the type
    // image/png can only come from its content.
    Write(app_dir_ / "static" / "blob", std::string("\x89PNG\r\n\x1a\nrest", 12));

    ServerOptions options;
    options.clock = &clock_;
    options.client_timeout = client_timeout_;
    server_ = std::make_unique<HttpServer>(options);
    // The dump is added ahead of the others and is expected to log answers no handler gave, such
    // as a 404 or a preflight.
    server_->Use(BodyDump(HandleErrorDump));
    server_->Use(OriginGuard(SettingsSource::ForFile((app_dir_ / "kvitra.ini").string()),
                             {.listen_host = "127.0.0.1"}));
    server_->Use(Recover([this](std::string_view text) {
      std::lock_guard lock(mu_);
      trace_ += text;
    }));
    state_ = std::make_unique<AppState>(
        clock_, SettingsSource::ForFile((app_dir_ / "kvitra.ini").string()), app_dir_.string());
    InitRoute(*server_, *state_);
    // /echo and /refuse differ only in status: the dump is written for an error and left out for a
    // success.
    server_->POST("/echo", [](RequestContext& ctx) {
      return ctx.Json(
          200, [&](JsonWriter& w) { w.BeginObject().Key("got").String(ctx.Body()).EndObject(); });
    });
    server_->POST("/refuse", [](RequestContext& ctx) {
      return ctx.Json(
          400, [&](JsonWriter& w) { w.BeginObject().Key("got").String(ctx.Body()).EndObject(); });
    });
    // The return type is spelled out because a body that only throws would be deduced as void.
    server_->GET("/boom", [](RequestContext&) -> HandlerResult {
      throw std::runtime_error("handler exploded");
    });
    server_->GET("/fail/:id", [](RequestContext& ctx) {
      return handleError(ctx, Error("failed for " + ctx.Param("id")), 400);
    });
    server_->GET("/items/:id", [](RequestContext& ctx) {
      return ctx.Json(200, [&](JsonWriter& w) {
        w.BeginObject().Key("id").String(ctx.Param("id"));
        w.Key("q").String(ctx.QueryParam("q").value_or("-")).EndObject();
      });
    });
    server_->GET("/blob", [](RequestContext& ctx) { return ctx.JsonBlob(200, "{\"a\": 1}"); });
    // Fails without writing an answer, which leaves the 500 to the server.
    server_->GET("/unanswered",
                 [](RequestContext&) -> HandlerResult { return Fail("database is down"); });
    // Port 0 lets the system pick a free one, which Client reads back through Port. If this
    // assertion fails, the test body is not run.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start();
  }

  void TearDown() override {
    // The server goes first, while the mutex and the collected lines still exist. They are
    // declared after server_, so member destruction alone would remove them before it. A test may
    // have reset the server already; a second reset does nothing.
    server_.reset();
    log::SetLineSinkForTesting(nullptr);
    fs::remove_all(app_dir_);
  }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  HttpTestClient Client() { return HttpTestClient(server_->Port()); }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // A log entry whose whole message is `message`.
  bool LoggedMessage(std::string_view message) { return Logged("msg=" + log::QuoteValue(message)); }
  bool Logged(std::string_view text) {
    for (const auto& line : Logs()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::chrono::milliseconds client_timeout_ = std::chrono::seconds(30);
  FixedClock clock_{LocalNoonFirstOfMarch()};
  fs::path app_dir_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::string trace_;
};

TEST_F(HttpServerTest, DefaultErrorAnswersAreDumpedToTheLog) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Paths are matched by case, and HEAD is not answered by a GET route: /web/index.html serves GET
  // but gives HEAD a 405. HEAD answers have no body, so the content type is not checked for them.
  const std::vector<Case> cases = {
      {"GET", "/nope", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/rest/receipt", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"POST", "/web/index.html", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/Rest/Receipt", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/unanswered", 500, "{\"message\":\"Internal Server Error\"}\n"},
      {"HEAD", "/rest/receipt", 405, ""},
      {"HEAD", "/web/index.html", 405, ""},
      {"HEAD", "/nope", 404, ""},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = client.Request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_EQ(answer.body, c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=UTF-8");
    }
    EXPECT_TRUE(LoggedMessage("Request  Body: " + c.method + ", "));
    EXPECT_TRUE(LoggedMessage("Response Body: " + c.body));
  }
}

// Anyone who reaches the port chooses the bodies: what the log keeps of each is bounded.
TEST_F(HttpServerTest, DumpedBodiesAreCutWithTheirSizeNoted) {
  const std::string body(100000, 'b');
  const auto answer = Client().Request("POST", "/refuse", body, {{"Content-Type", "text/plain"}});
  ASSERT_EQ(answer.status, 400);
  // The answer wraps the 100000 bytes in 11 more, counting the final newline, so its note must say
  // 100011 bytes in all.
  const std::pair<std::string, size_t> dumps[] = {{"Request  Body: POST, bbbb", body.size()},
                                                  {"Response Body: {", answer.body.size()}};
  for (const auto& [start, size] : dumps) {
    SCOPED_TRACE(start);
    std::string line;
    for (const std::string& l : Logs())
      if (l.find(start) != std::string::npos) line = l;
    ASSERT_FALSE(line.empty());
    EXPECT_LT(line.size(), kDumpedBodyBytes + 200);
    EXPECT_NE(line.find(fmt::format("[cut: {} bytes in all]", size)), std::string::npos);
  }
}

TEST_F(HttpServerTest, SuccessfulAnswerIsNotDumped) {
  auto client = Client();
  const auto answer = client.Request("POST", "/echo", "hello", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"got\":\"hello\"}\n");
  EXPECT_FALSE(Logged("Request  Body"));
}

TEST_F(HttpServerTest, StaticFilesStayInsideTheFolder) {
  struct Case {
    std::string target;
    int status;
  };
  // kvitra.ini lies one level above static, so a target that climbed out of the folder would reach
  // it. Targets whose dots stay inside, such as /web/sub/../x, are still served.
  const std::vector<Case> cases = {
      {"/web/../kvitra.ini", 404},
      {"/web/%2e%2e/kvitra.ini", 404},
      {"/web/%2E%2E%2Fkvitra.ini", 404},
      {"/web/..%2fkvitra.ini", 404},
      {"/web/sub/../../kvitra.ini", 404},
      {"/web/sub/%2e%2e/%2e%2e/kvitra.ini", 404},
      {"/web/..\\kvitra.ini", 404},
      {"/web/missing.js", 404},
      {"/web/sub/", 404},
      {"/web/%zz", 500},
      {"/web/sub/../x", 200},
      {"/web//x", 200},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Sent raw so that the client has no chance to tidy the dots and escapes before the server
    // sees them.
    const auto answer = client.SendRaw("GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("port=1")));
  }
}

TEST_F(HttpServerTest, StaticFilesAndRedirects) {
  struct Case {
    std::string target;
    int status;
    std::string location, body, type;
  };
  // Reaching the front page from / takes two redirects, first to /web and then to /web/. /webx
  // gives the file x because only the prefix /web is taken off, with no slash required.
  const std::vector<Case> cases = {
      {"/", 301, "/web", "", ""},
      {"/web", 301, "/web/", "", ""},
      {"/web/sub", 301, "/web/sub/", "", ""},
      {"/web/", 200, "", "<html>front</html>", "text/html; charset=utf-8"},
      {"/web/index.html", 200, "", "<html>front</html>", "text/html; charset=utf-8"},
      {"/web/app.js", 200, "", "let a = 1;", "text/javascript; charset=utf-8"},
      {"/webx", 200, "", "file x", "text/plain; charset=utf-8"},
      {"/web/blob", 200, "", std::string("\x89PNG\r\n\x1a\nrest", 12), "image/png"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = client.Get(c.target);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_EQ(answer.Header("Location"), c.location);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), c.type);
  }
}

TEST_F(HttpServerTest, CorsPreflightNeverReachesTheHandler) {
  auto client = Client();
  auto preflight = client.Request("OPTIONS", "/rest/receipt", "", {{"Origin", "http://pos"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_FALSE(preflight.HasHeader("Content-Type"));
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(preflight.Header("Vary"),
            "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_TRUE(Logged("Request  Body: OPTIONS, "));

  // Without an Origin header this is no preflight, yet it is still answered 204 on a path that has
  // no route.
  auto bare = client.Request("OPTIONS", "/nope");
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.Header("Vary"), "Origin");
  EXPECT_FALSE(bare.HasHeader("Access-Control-Allow-Origin"));

  // An error answer carries the allowed origin too, without which a browser would hide it from the
  // calling page.
  auto simple = client.Request("GET", "/nope", "", {{"Origin", "http://pos"}});
  EXPECT_EQ(simple.status, 404);
  EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(simple.Header("Vary"), "Origin");
  EXPECT_FALSE(simple.HasHeader("Access-Control-Allow-Methods"));
}

TEST_F(HttpServerTest, ThrowingHandlerAnswers500AndServingGoesOn) {
  auto client = Client();
  const auto answer = client.Get("/boom");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"message\":\"Internal Server Error\"}\n");
  {
    // The lock ends with this block. Held across the next request, it would block a server thread
    // that wants to log.
    std::lock_guard lock(mu_);
    EXPECT_THAT(trace_, HasSubstr("handler exploded"));
    EXPECT_LE(trace_.size(), 4096u + 64u);
  }
  EXPECT_EQ(client.Get("/web/x").status, 200);
}

TEST_F(HttpServerTest, AnswerThatCannotBeWrittenEndsOnlyItsConnection) {
  // Beast throws on a field value of 64 KiB while the answer is put together.
  server_->GET("/huge-header", [](RequestContext& ctx) {
    ctx.SetHeader("X-Huge", std::string(70000, 'h'));
    return ctx.NoContent(200);
  });
  auto client = Client();
  const auto answer = client.Get("/huge-header");
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(Logged("http: connection dropped"));
  EXPECT_EQ(Client().Get("/web/x").status, 200);
}

TEST_F(HttpServerTest, SlowHandlerDoesNotHoldUpOtherRequests) {
  // /slow blocks until /release has been served. The 10-second limit makes a server that runs
  // handlers one at a time fail the test rather than hang it. Should /release come first, /slow
  // finds the future ready and passes at once.
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::promise<bool> slow_saw_release;
  server_->GET("/slow", [&](RequestContext& ctx) {
    // Without concurrent handlers the second request could never set the promise.
    slow_saw_release.set_value(release.wait_for(std::chrono::seconds(10)) ==
                               std::future_status::ready);
    return ctx.NoContent(200);
  });
  server_->GET("/release", [&](RequestContext& ctx) {
    released.set_value();
    return ctx.NoContent(200);
  });
  std::thread slow([&] { EXPECT_EQ(Client().Get("/slow").status, 200); });
  EXPECT_EQ(Client().Get("/release").status, 200);
  slow.join();
  EXPECT_TRUE(slow_saw_release.get_future().get());
}

TEST_F(HttpServerTest, ShutdownAnswersRunningRequestsAndTakesNoNewOnes) {
  std::promise<void> entered, released;
  std::shared_future<void> release = released.get_future().share();
  server_->GET("/slow", [&](RequestContext& ctx) {
    entered.set_value();
    release.wait();
    return ctx.JsonBlob(200, "\"done\"");
  });
  testing::HttpAnswer slow;
  std::thread client([&] { slow = Client().Get("/slow"); });
  // Shutdown may start only once the handler is running; earlier, the listener could close before
  // the client had connected.
  entered.get_future().wait();

  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(std::chrono::seconds(30)); });
  // The listener closes while the request is still running.
  bool refused = false;
  // Shutdown runs on another thread, so the closing is polled for: up to 500 tries 10 ms apart,
  // roughly 5 seconds. Status 0 means that no answer came.
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = Client().Get("/web/x").status == 0;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  released.set_value();
  client.join();
  EXPECT_EQ(slow.status, 200) << slow.error;
  EXPECT_EQ(slow.body, "\"done\"");
  EXPECT_EQ(slow.Header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
}

TEST_F(HttpServerTest, ShutdownStopsWaitingAfterTheGrace) {
  std::promise<void> entered, released;
  std::shared_future<void> release = released.get_future().share();
  server_->GET("/stuck", [&](RequestContext& ctx) {
    entered.set_value();
    release.wait();
    return ctx.NoContent(200);
  });
  testing::HttpAnswer stuck;
  std::thread client([&] { stuck = Client().Get("/stuck"); });
  entered.get_future().wait();

  // The handler cannot end within the 50 ms, since it is released only after this call; false
  // tells that a request was still running.
  EXPECT_FALSE(server_->Shutdown(std::chrono::milliseconds(50)));
  // The handler may still finish; its connection is gone without an answer.
  released.set_value();
  server_.reset();
  client.join();
  EXPECT_EQ(stuck.status, 0);
}

TEST_F(HttpServerTest, OversizedBodyIsRefused) {
  constexpr std::size_t k_limit = 16 * 1024 * 1024;
  auto client = Client();
  const auto answer = client.Request("POST", "/echo", std::string(k_limit + 1, 'a'),
                                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(answer.status, 413) << answer.error;
  EXPECT_EQ(answer.body, "{\"message\":\"Request Entity Too Large\"}\n");
  EXPECT_TRUE(Logged("Request  Body: POST, "));

  std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1024 * 1024, 'b');
  // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, so 17 chunks make 17 MiB, 1 MiB over the
  // limit. No total is announced, so the server has to count while it reads.
  for (int i = 0; i < 17; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Client().SendRaw(chunked).status, 413);

  EXPECT_EQ(Client().Request("POST", "/echo", std::string(k_limit, 'a')).status, 200);
}

// Slow clients are given up on after 300 ms instead of 30 s.
class HttpServerShortTimeoutTest : public HttpServerTest {
 protected:
  // Google Test calls SetUp after the constructor, so the value is in place when the server
  // options are filled in.
  HttpServerShortTimeoutTest() { client_timeout_ = std::chrono::milliseconds(300); }
};

TEST_F(HttpServerShortTimeoutTest, ClientSlowToSendHeadersIsDisconnected) {
  auto client = Client();
  EXPECT_EQ(client.Get("/web/x").status, 200);
  EXPECT_TRUE(client.WaitForClose());  // kept alive, but no next request in time

  auto partial = Client();
  // The blank line that ends the headers is missing, so the request is never complete and the
  // server closes without an answer.
  const auto answer = partial.SendRaw("GET /web/x HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_EQ(answer.status, 0);
  EXPECT_NE(answer.error.find("end of stream"), std::string::npos) << answer.error;
}

TEST_F(HttpServerTest, HandleErrorAnswersErrorData) {
  auto client = Client();
  const auto answer = client.Get("/fail/7");
  EXPECT_EQ(answer.status, 400);
  // The date comes from the fixed clock, formatted in local time just as it was built, so the text
  // holds in any time zone.
  EXPECT_EQ(answer.body,
            "{\"status\":400,\"message\":\"failed for 7\",\"date\":\"2024-03-01 12:00:05\","
            "\"code\":\"BAD_REQUEST\"}\n");
  EXPECT_TRUE(LoggedMessage("path: /fail/:id , error: failed for 7"));
}

TEST_F(HttpServerTest, JsonAnswers) {
  auto client = Client();
  EXPECT_EQ(client.Get("/items/a%20b?q=x+y").body, "{\"id\":\"a b\",\"q\":\"x y\"}\n");
  EXPECT_EQ(client.Get("/items/1?pretty").body, "{\n  \"id\": \"1\",\n  \"q\": \"-\"\n}\n");
  const auto blob = client.Get("/blob?pretty=1");
  // A ready-made blob is sent byte for byte, even when pretty is asked for.
  EXPECT_EQ(blob.body, "{\"a\": 1}");
  EXPECT_EQ(blob.Header("Content-Type"), "application/json; charset=UTF-8");
}

TEST(HttpServerListenTest, EmptyHostListensOnEveryInterface) {
  HttpServer server;
  ASSERT_TRUE(server.Listen(":0"));
  ASSERT_NE(server.Port(), 0);
  server.Start();
  // The target is a full URL instead of a path, and a server without routes must still answer it
  // with a 404.
  EXPECT_EQ(HttpTestClient(server.Port()).Get("http://kvitra/nope").status, 404);
}

TEST(HttpServerListenTest, AddressInUseIsAnError) {
  HttpServer first;
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  HttpServer second;
  // The first server holds the port from Listen on, without Start, so Run fails at once instead of
  // serving.
  const auto result = second.Run("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("bind"));
  EXPECT_FALSE(second.Listen("127.0.0.1:http-port"));
}

}  // namespace
}  // namespace kvitra::web
