// The fake peers other tests rely on: every central-server endpoint served, answers in the
// programmed order, requests recorded as sent.
#include <gtest/gtest.h>

#include <string>

#include "core/http_client.h"
#include "support/fake_central_server.h"

namespace kvitra {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCentralServer;
using C = FakeCentralServer;

TEST(FakeCentralServerTest, ServesEveryEndpointWithItsMethod) {
  FakeCentralServer central;
  HttpClient client;
  for (const auto& [method, path] : C::Endpoints()) {
    // The query goes to GET and POST endpoints alike: it must not disturb the matching of the
    // path, and the record must still give it back.
    std::string url = central.BaseUrl() + std::string(path) + "?leftLottery=3";
    auto answer = client.Do(
        HttpRequest{std::string(method), url, {{"Authorization", "Bearer t"}}, {}, {}, {}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->body, C::DefaultBody(path)) << path;
    auto seen = central.Last(path);
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.QueryParam("leftLottery"), "3");
    EXPECT_EQ(seen.Header("authorization"), "Bearer t");

    // An endpoint takes one method, so the other of GET and POST gets 405. A path outside
    // Endpoints() gets 404 instead.
    std::string other = method == "GET" ? "POST" : "GET";
    EXPECT_EQ(client.Do(HttpRequest{other, url, {}, {}, {}, {}})->status, 405) << path;
  }
  EXPECT_EQ(
      client.Do(HttpRequest{"GET", central.BaseUrl() + "api/unknown", {}, {}, {}, {}})->status,
      404);
}

TEST(FakeCentralServerTest, QueuedAnswersComeFirst) {
  FakeCentralServer central;
  HttpClient client;
  const std::string url = central.BaseUrl() + std::string(C::kGetConfig);
  // The standing answer is set first, yet both queued answers go out before it, one per request.
  // Requests three and four find the queue empty and get "standing", which is not used up.
  central.SetStatus(C::kGetConfig, 500, "standing");
  central.QueueAnswer(std::string(C::kGetConfig), FakeAnswer::Text(403, "first"));
  central.QueueAnswer(std::string(C::kGetConfig), FakeAnswer::Json("{}").After(50ms));
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i)
    bodies.push_back(client.Do(HttpRequest{"GET", url, {}, {}, {}, {}})->body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "{}", "standing", "standing"}));

  // A handler takes over from the standing answer and builds the body from the request:
  // leftLottery=7 gives {"left":7}, and a missing parameter would show as "-".
  central.SetHandler(std::string(C::kGetConfig), [](const testing::RecordedRequest& r) {
    return FakeAnswer::Json("{\"left\":" + r.QueryParam("leftLottery").value_or("-") + "}");
  });
  EXPECT_EQ(client.Do(HttpRequest{"GET", url + "?leftLottery=7", {}, {}, {}, {}})->body,
            "{\"left\":7}");
  // Resetting drops the handler, so the built-in body returns, but the recorded requests stay:
  // four in the loop, one to the handler and one here make six.
  central.ResetAnswers();
  EXPECT_EQ(client.Do(HttpRequest{"GET", url, {}, {}, {}, {}})->body,
            C::DefaultBody(C::kGetConfig));
  EXPECT_EQ(central.Count(C::kGetConfig), 6u);
}

}  // namespace
}  // namespace kvitra
