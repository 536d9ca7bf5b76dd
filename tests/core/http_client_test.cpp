/*
 * Drives HttpClient against fake peers over real connections and checks both ends of the exchange:
 * the answer or error that Do returns, and the requests and connections the peer saw. A test
 * usually scripts the peer's answer for one path with SetAnswer, sends a request, then compares.
 * Client-wide behaviour such as limits, reuse and idle counts comes from the options given at
 * construction, while a request can add its own time limit and kind. Connections stay with the
 * client between calls to Do, so the tests of reuse depend on the order of their requests.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_central_server.h"
#include "support/fake_identity_server.h"
#include "support/silent_server.h"

namespace kvitra {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCentralServer;
using testing::FakeIdentityServer;
using testing::SilentServer;
using C = FakeCentralServer;

// Fields are filled by position: headers, body and time limit stay empty, and the request kind,
// which comes last, keeps its default. A test that needs a particular kind sets it on the result.
HttpRequest Get(std::string url) { return HttpRequest{"GET", std::move(url), {}, {}, {}, {}}; }

TEST(HttpClientTest, AnswerKeepsStatusLineHeadersAndBodyAsSent) {
  FakeCentralServer central;
  HttpClient client;
  struct Case {
    int status;
    const char* line;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {403, "403 Forbidden"},
               {500, "500 Internal Server Error"}};
  for (const auto& c : cases) {
    central.SetAnswer(std::string(C::kUserOperators),
                      FakeAnswer::Text(c.status, "answer " + std::to_string(c.status)));
    auto answer = client.Do(Get(central.BaseUrl() + std::string(C::kUserOperators)));
    // An error status is still an answer: Do succeeds for 401, 403 and 500 alike, so a caller has
    // to check the status itself.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->status_line, c.line);
    EXPECT_EQ(answer->body, "answer " + std::to_string(c.status));
    EXPECT_EQ(answer->Header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(HttpClientTest, SendsOnlyWhatTheCallerGave) {
  FakeCentralServer central;
  HttpClient client;
  HttpRequest post{"POST",
                   central.BaseUrl() + std::string(C::kReceipt),
                   {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}},
                   std::string(5000, 'x'),
                   {},
                   {}};
  ASSERT_TRUE(client.Do(post));
  auto seen = central.Last(C::kReceipt);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, std::string(5000, 'x'));
  // curl can announce a larger body with Expect: 100-continue and hold it back until the peer
  // agrees; 5000 bytes must not set that off.
  EXPECT_FALSE(seen.Header("Expect"));  // a large body goes out at once

  // A POST without a body carries no content type of curl's choosing.
  HttpRequest bare{
      "POST", central.BaseUrl() + std::string(C::kCreate) + "?operatorId=7&version=3.2.50",
      {},     {},
      {},     {}};
  ASSERT_TRUE(client.Do(bare));
  seen = central.Last(C::kCreate);
  EXPECT_EQ(seen.query, "operatorId=7&version=3.2.50");
  EXPECT_FALSE(seen.Header("Content-Type"));
  EXPECT_EQ(seen.Header("Content-Length"), "0");
  EXPECT_EQ(seen.body, "");
}

TEST(HttpClientTest, TransportFailuresAreErrors) {
  uint16_t closed_port;
  {
    SilentServer gone;  // a port that was just free and is closed again
    closed_port = gone.Port();
  }
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/api/pos/receipt";
  auto refused = client.Do(Get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kGeneric);
  EXPECT_NE(refused.error().message.find(url), std::string::npos) << refused.error().message;

  auto malformed = client.Do(Get("not a url"));
  EXPECT_FALSE(malformed);

  // A connection reset in the middle of the answer: no part of it counts.
  FakeCentralServer central;
  central.SetAnswer(std::string(C::kGetMerchants),
                    FakeAnswer::Json(std::string(1000, ' ') + "[]").ResetAfter(10));
  auto reset = client.Do(Get(central.BaseUrl() + std::string(C::kGetMerchants)));
  EXPECT_FALSE(reset);
}

TEST(HttpClientTest, TotalLimitEndsASilentExchange) {
  SilentServer silent;
  FakeCentralServer slow;
  slow.SetAnswer(std::string(C::kReceipt), FakeAnswer::Empty().After(10s));
  FakeCentralServer dribbling;
  // This peer keeps sending a little at a time, so a limit on silence alone would not end the
  // exchange; the total limit has to.
  dribbling.SetAnswer(std::string(C::kReceipt), FakeAnswer::Json("[]").Dribble(50ms));
  HttpClientOptions options = TransmissionClientOptions();
  options.total_timeout = 300ms;
  HttpClient client(options);

  for (const std::string& url :
       {silent.BaseUrl() + "api/pos/receipt", slow.BaseUrl() + std::string(C::kReceipt),
        dribbling.BaseUrl() + std::string(C::kReceipt)}) {
    auto answer = client.Do(HttpRequest{"POST", url, {}, "[]", {}, {}});
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, ErrorKind::kTimeout) << answer.error().message;
  }
  // A client without a limit of its own keeps the request's.
  HttpClient unlimited;
  auto answer = unlimited.Do(HttpRequest{"GET", silent.BaseUrl(), {}, {}, 200ms, {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::kTimeout);
}

// Each kind of request has its own time and answer size; a request past either fails with a
// message that names the peer and the limit.
TEST(HttpClientTest, EachKindOfRequestIsBoundedInTimeAndAnswerSize) {
  FakeCentralServer central;
  const std::string url = central.BaseUrl() + std::string(C::kGetConfig);
  HttpClientOptions options = DefaultClientOptions();
  options.limits.configuration = {300ms, 64 << 10};
  HttpClient client(options);
  HttpRequest request = Get(url);
  request.kind = RequestKind::kConfiguration;

  const std::string too_large =
      "GET \"" + url + "\": the central server's answer is larger than 64 KiB";
  // The size limit is inclusive: 64 << 10 is 65,536 bytes, which is answered whole, while one byte
  // more, 65,537, is refused. The streamed case announces no length, so the client can only find
  // out by counting what arrives.
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;  // empty: answered whole
  } cases[] = {
      {"streamed without a length", FakeAnswer::Huge(300 << 20), too_large},
      {"announced by its length", FakeAnswer::Json(std::string((64 << 10) + 1, ' ')), too_large},
      {"just within", FakeAnswer::Json(std::string(64 << 10, ' ')), ""},
      {"dribbled", FakeAnswer::Json("{}").Dribble(100ms),
       "GET \"" + url + "\": the central server gave no whole answer within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    central.SetAnswer(std::string(C::kGetConfig), c.answer);
    auto answer = client.Do(request);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body.size(), 64u << 10);
      // The answer also carries a cap on JSON values, its 65,536 bytes divided by
      // kAnswerBytesPerJsonValue. DecodeAnswer takes a cap of this sort and fails on a document
      // that holds more values.
      EXPECT_EQ(answer->max_json_values, (64u << 10) / kAnswerBytesPerJsonValue);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
    }
  }
}

// A redirect could carry a request, tokens and receipts included, to anyone: it is a failed
// request, and its target is never asked.
TEST(HttpClientTest, RedirectsAreFailuresAndNeverFollowed) {
  FakeCentralServer central;
  FakeCentralServer elsewhere;
  HttpClient client(TransmissionClientOptions());
  const std::string url = central.BaseUrl() + std::string(C::kReceipt);
  // 307 and 308 ask for the same method and body to be sent to the new address, so following them
  // would hand the receipt over whole.
  for (int status : {301, 302, 303, 307, 308}) {
    central.SetAnswer(std::string(C::kReceipt),
                      FakeAnswer::Redirect(status, elsewhere.BaseUrl() + std::string(C::kReceipt)));
    HttpRequest post{"POST", url, {}, "[]", {}, {}, RequestKind::kReceipt};
    auto answer = client.Do(post);
    ASSERT_FALSE(answer) << status;
    EXPECT_NE(
        answer.error().message.find("the central server answered " + std::to_string(status) + " "),
        std::string::npos)
        << answer.error().message;
    EXPECT_NE(answer.error().message.find("redirects are not followed"), std::string::npos);
  }
  // Connections are counted rather than requests, so even connecting to the target without sending
  // would fail here.
  EXPECT_EQ(elsewhere.Connections(), 0u);
}

// A reused connection that closes after the request went out leaves it open whether the peer
// acted on it: it fails rather than going out a second time on a fresh connection.
TEST(HttpClientTest, ARequestThatMayHaveReachedThePeerIsNeverSentAgain) {
  FakeCentralServer central;
  HttpClient client(TransmissionClientOptions());
  const std::string url = central.BaseUrl() + std::string(C::kDirect);
  HttpRequest post{"POST", url, {}, R"({"id":"1"})", {}, {}, RequestKind::kReceipt};
  auto first = client.Do(post);
  ASSERT_TRUE(first) << first.error().message;
  // The drop below must hit a reused connection, so one has to be idle at this point.
  ASSERT_EQ(client.IdleCount(), 1u);

  // A queued answer serves one request; after it the path answers normally again, which the last
  // request relies on.
  central.QueueAnswer(std::string(C::kDirect), FakeAnswer::Drop());
  auto dropped = client.Do(post);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message,
            "POST \"" + url +
                "\": the connection closed after the request was sent; it is not sent again");
  // The peer counts the dropped request too: one answered and one dropped make 2, and a silent
  // resend would make 3.
  EXPECT_EQ(central.Count(C::kDirect), 2u);

  // The next request takes a fresh connection and goes through.
  ASSERT_TRUE(client.Do(post));
  EXPECT_EQ(central.Count(C::kDirect), 3u);
}

TEST(HttpClientTest, TheThreeClientsHaveTheirLimits) {
  HttpClients clients;
  const auto& transmission = clients.transmission.options();
  // The single 5 s limit covers the whole exchange, connecting and stalls included, so neither has
  // a limit of its own.
  EXPECT_EQ(transmission.total_timeout, std::optional<std::chrono::milliseconds>(5s));
  EXPECT_EQ(transmission.connect_timeout, std::nullopt);
  EXPECT_EQ(transmission.stall_timeout, std::nullopt);
  EXPECT_TRUE(transmission.reuse_connections);
  EXPECT_EQ(transmission.max_idle, 128u);
  EXPECT_EQ(transmission.max_idle_per_host, 32u);
  EXPECT_EQ(transmission.idle_timeout, 90s);

  // These two have no total limit in their options; connecting is bounded at 10 s and a stall at
  // 120 s instead.
  for (const HttpClient* c : {&clients.standard, &clients.exchange}) {
    EXPECT_EQ(c->options().total_timeout, std::nullopt);
    EXPECT_EQ(c->options().connect_timeout, std::optional<std::chrono::milliseconds>(10s));
    EXPECT_EQ(c->options().stall_timeout, std::optional<std::chrono::seconds>(120s));
    EXPECT_TRUE(c->options().reuse_connections);
  }
}

TEST(HttpClientTest, ReusesIdleConnections) {
  FakeCentralServer central;
  const std::string url = central.BaseUrl() + std::string(C::kProductsVersion);
  HttpClient client(TransmissionClientOptions());
  std::vector<long> opened;
  for (int i = 0; i < 3; ++i) {
    auto answer = client.Do(Get(url));
    ASSERT_TRUE(answer) << answer.error().message;
    opened.push_back(answer->new_connections);
  }
  EXPECT_EQ(opened, (std::vector<long>{1, 0, 0}));
  EXPECT_EQ(client.IdleCount(), 1u);

  // Without reuse, or with connections expiring at once, every request connects anew.
  HttpClientOptions no_reuse = TransmissionClientOptions();
  no_reuse.reuse_connections = false;
  HttpClientOptions expiring = TransmissionClientOptions();
  // Zero is a real limit, not a sign for none: a connection is already too old when the next
  // request looks for it.
  expiring.idle_timeout = 0s;
  for (const auto& options : {no_reuse, expiring}) {
    HttpClient fresh(options);
    for (int i = 0; i < 2; ++i) {
      auto answer = fresh.Do(Get(url));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->new_connections, 1);
    }
  }
}

TEST(HttpClientTest, KeepsAtMostTheIdleLimits) {
  FakeCentralServer first;
  FakeCentralServer second;
  for (auto* peer : {&first, &second}) {
    // The delay keeps the requests of a burst overlapping, so each needs a connection of its own;
    // quick answers would let one connection serve several.
    peer->SetAnswer(std::string(C::kGetMerchants), FakeAnswer::Json("[]").After(300ms));
  }
  HttpClientOptions options = TransmissionClientOptions();
  options.max_idle_per_host = 2;
  options.max_idle = 3;
  HttpClient client(options);
  auto burst = [&](FakeCentralServer& peer, int n) {
    std::vector<std::future<Result<HttpResponse>>> running;
    for (int i = 0; i < n; ++i) {
      // launch::async forces a thread per request; a deferred future would run only at get(), one
      // after another. The captured references stay valid because burst does not return before its
      // requests have ended.
      running.push_back(std::async(std::launch::async, [&] {
        return client.Do(Get(peer.BaseUrl() + std::string(C::kGetMerchants)));
      }));
    }
    for (auto& r : running) ASSERT_TRUE(r.get());
  };
  // Four connections open and two are kept. The next burst brings two more, which would make 4, so
  // one is closed to stay at 3.
  burst(first, 4);
  EXPECT_EQ(client.IdleCount(), 2u);  // per-host limit
  burst(second, 2);
  EXPECT_EQ(client.IdleCount(), 3u);  // overall limit: the oldest went
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // The old value is copied because setenv may invalidate what getenv returned. The name is kept
  // as a pointer, so it must outlive the object, as a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, IgnoresProxyEnvironment) {
  FakeIdentityServer identity;
  SilentServer proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  ScopedEnv lower("http_proxy", proxy_url);
  ScopedEnv upper("HTTP_PROXY", proxy_url);
  ScopedEnv all("ALL_PROXY", proxy_url);
  ScopedEnv none("NO_PROXY", "");
  HttpClient client;
  // The 2 s limit turns a request wrongly sent to the silent proxy into a failure instead of a
  // hang.
  auto answer = client.Do(HttpRequest{
      "POST", identity.BaseUrl() + identity.TokenPath(), {}, "grant_type=password", 2s, {}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(identity.TokenRequests(), 1u);
  EXPECT_EQ(proxy.Accepted(), 0);
}

// A space becomes '+', so a literal '+' must become %2B to stay distinct. Escaping works on bytes:
// é is two in UTF-8 and gives %C3%A9.
TEST(HttpClientTest, FormEncoding) {
  EXPECT_EQ(FormEncode("a b&c=d+e/é~._-"), "a+b%26c%3Dd%2Be%2F%C3%A9~._-");
  EXPECT_EQ(FormBody({{"client_id", "pos"}, {"username", "Bat Dorj"}}),
            "client_id=pos&username=Bat+Dorj");
}

}  // namespace
}  // namespace kvitra
