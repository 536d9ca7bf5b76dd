/*
 * Runs TokenClient against a fake identity server and counts the requests that arrive there, which
 * tells a cached token from a fetched one. Token expiry follows a manual clock that the tests step
 * by hand, while caller deadlines and server delays run in real time. The fixture writes an ini
 * file that points the client at the fake server, and Get asks for the token of one fixed user.
 * The later tests add threads to check how callers share a fetch or wait for it.
 */
#include "core/token_client.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_identity_server.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeIdentityServer;
using testing::ManualClock;
using testing::TempDir;

class TokenClientTest : public ::testing::Test {
 protected:
  TokenClientTest()
      : settings_(SettingsSource::ForFile(dir_.Write(
            "kvitra.ini", "[auth]\nurl = " + identity_.BaseUrl() + "\nrealm = " +
                              identity_.Realm() + "\nclientId = pos-client\nclientSecret = s3\n"))),
        tokens_(settings_, http_, clock_) {}

  Result<Token> Get(bool force = false) { return tokens_.GetToken("user", "pass", force); }

  // Members are built in this order, and the constructor relies on it: settings_ needs dir_ and
  // identity_, and tokens_ needs settings_, http_ and clock_.
  TempDir dir_;
  FakeIdentityServer identity_;
  ManualClock clock_;
  HttpClient http_;
  SettingsSource settings_;
  TokenClient tokens_;
};

TEST_F(TokenClientTest, ReusesATokenUntilItExpires) {
  identity_.SetExpiresIn(300);
  auto first = Get();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->AccessToken, "token-1");
  EXPECT_EQ(first->ExpireDate, clock_.Now() + 300s);

  // One second before the end the token is still reused, so the client renews at the expiry
  // itself, without an early margin.
  clock_.Advance(299s);
  EXPECT_EQ(Get()->AccessToken, "token-1");
  EXPECT_EQ(identity_.TokenRequests(), 1u);

  clock_.Advance(1s);  // ExpireDate is no longer after now
  EXPECT_EQ(Get()->AccessToken, "token-2");
  EXPECT_EQ(identity_.TokenRequests(), 2u);

  // Forcing fetches although token-2 is still valid, and the result replaces the cached token: the
  // plain call gets token-4 without a fifth request.
  EXPECT_EQ(Get(/*force=*/true)->AccessToken, "token-3");
  EXPECT_EQ(Get(/*force=*/true)->AccessToken, "token-4");
  EXPECT_EQ(Get()->AccessToken, "token-4");
  EXPECT_EQ(identity_.TokenRequests(), 4u);
}

TEST_F(TokenClientTest, SendsThePasswordGrantForm) {
  ASSERT_TRUE(tokens_.GetToken("Bat Dorj & Sons", "p@ss word", false));
  auto request = identity_.Last(identity_.TokenPath());
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The whole body is compared, so the field order is fixed too. The & in the user name must
  // become %26, or it would start a new form field; spaces become +.
  EXPECT_EQ(request.body,
            "client_id=pos-client&grant_type=password&password=p%40ss+word"
            "&username=Bat+Dorj+%26+Sons");
  EXPECT_FALSE(request.Header("Authorization"));
}

TEST_F(TokenClientTest, FailuresKeepTheCachedToken) {
  ASSERT_EQ(Get()->AccessToken, "token-1");
  // The first two rows fail on the HTTP status, and the message comes from the status rather than
  // from the JSON body. The others have a body that is cut off or has the wrong type, in one field
  // or as a whole.
  struct Case {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {FakeAnswer::Json(R"({"error":"invalid_grant"})", 401),
       "Auth error: status=401, error=401 Unauthorized"},
      {FakeAnswer::Text(503, ""), "Auth error: status=503, error=503 Service Unavailable"},
      {FakeAnswer::Json("{\"access_token\":"), "unexpected end of JSON input"},
      {FakeAnswer::Json(R"({"access_token":"t","expires_in":"300"})"),
       "cannot unmarshal string into field expires_in of type int64"},
      {FakeAnswer::Json("[]"), "cannot unmarshal array into value of type keycloakToken"},
  };
  for (const auto& c : cases) {
    identity_.QueueAnswer(identity_.TokenPath(), c.answer);
    auto failed = Get(/*force=*/true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(Get()->AccessToken, "token-1");  // still valid, no new request
  }

  // The identity server is unreachable: the transport error.
  TokenClient unreachable(SettingsSource::ForFile(dir_.Write(
                              "bad.ini", "[auth]\nurl = http://127.0.0.1:1/\nrealm = r\n")),
                          http_, clock_);
  auto down = unreachable.GetToken("u", "p", false);
  ASSERT_FALSE(down);
  // The configured url ends in a slash, yet only one slash may stand before "realms".
  EXPECT_NE(down.error().message.find("127.0.0.1:1/realms/r/protocol/openid-connect/token"),
            std::string::npos)
      << down.error().message;
}

TEST_F(TokenClientTest, ConcurrentCallersShareOneRequest) {
  // The delay gives the four callers time to overlap in one fetch. A thread that starts later
  // finds the cached token, so the count stays 1 either way.
  identity_.SetAnswer(
      identity_.TokenPath(),
      FakeAnswer::Json(R"({"access_token":"shared","expires_in":300})").After(100ms));
  std::vector<std::thread> callers;
  // Sized before the threads start, so each thread writes its own slot and no lock is needed. A
  // failed call leaves an empty string there, which the comparison reports.
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] { seen[i] = Get().value_or(Token{}).AccessToken; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(seen, std::vector<std::string>(4, "shared"));
  EXPECT_EQ(identity_.TokenRequests(), 1u);
}

// A crawling identity server holds up only the callers that need a new token, and those only
// until their deadline.
TEST_F(TokenClientTest, AValidTokenIsNeverHeldUpByAFetchUnderWay) {
  ASSERT_EQ(Get()->AccessToken, "token-1");
  identity_.SetAnswer(
      identity_.TokenPath(),
      FakeAnswer::Json(R"({"access_token":"slow","expires_in":300})").After(1500ms));
  auto forced = std::async(std::launch::async, [&] { return Get(/*force=*/true); });
  // The first request fetched token-1; waiting for the second makes sure that the forced fetch is
  // really under way before the next call is timed.
  ASSERT_TRUE(identity_.WaitForCount(identity_.TokenPath(), 2));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get()->AccessToken, "token-1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Once the token expired, a caller waits for the fetch under way, but not past its deadline.
  clock_.Advance(300s);
  // The token expired on the manual clock, but the deadline is 200 ms of real time. The 1 s limit
  // lies below the server's 1.5 s delay, so a caller that sat out the fetch would fail here.
  start = std::chrono::steady_clock::now();
  auto late = tokens_.GetToken("user", "pass", false, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(late.error().message, kTokenWaitMessage);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The other caller's timeout must not cancel the fetch it was waiting for.
  EXPECT_EQ(forced.get()->AccessToken, "slow");
  EXPECT_EQ(Get()->AccessToken, "slow");

  // A fetch of its own ends at the caller's deadline too.
  clock_.Advance(300s);
  // No fetch is under way now, so this call starts one itself and meets the same 1.5 s delay.
  start = std::chrono::steady_clock::now();
  late = tokens_.GetToken("user", "pass", false, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace kvitra
