// The receipt administration endpoints end to end: a send pass on demand, the rejected
// receipts listed two ways and resent, and a service that keeps answering during a slow pass.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "support/log_capture.h"
#include "support/silent_server.h"
#include "transmit/transmit_env.h"

namespace kvitra::transmit {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::HttpAnswer;
using testing::LogCapture;
using testing::RecordedRequest;
using FakeCentral = testing::FakeCentralServer;

class AdminEndpointsTest : public testing::TransmitTest {};

TEST_F(AdminEndpointsTest, RejectedReceiptsAreListedAndResent) {
  InsertPending(248);
  Insert(Row("R000012345678000000000000000000001", kReturnFlag));
  Insert(Row("R000012345678000000000000000000002", kReturnFlag));
  const std::string sale = "A00007", ret = "R000012345678000000000000000000001";

  ASSERT_EQ(Call("GET", "/rest/sendData").status, 200);
  auto batches = SentBatches();
  ASSERT_EQ(batches.size(), 3u);
  const TimePoint first_sent = clock_.Now();

  // The central server rejects two rows, one of them without a reason, and confirms the rest.
  central_.SetHandler(std::string(FakeCentral::kReceiptCheck), [&](const RecordedRequest& r) {
    std::string answer;
    for (const testing::SentItem& item : testing::Items(r.body)) {
      answer += answer.empty() ? "[" : ",";
      if (item.id == sale) {
        answer += R"({"id":")" + item.id + R"(","flag":3,"error":"ТТД буруу"})";
      } else if (item.id == ret) {
        answer += R"({"id":")" + item.id + R"(","flag":3})";
      } else {
        answer += R"({"id":")" + item.id + R"(","flag":1})";
      }
    }
    return FakeAnswer::Json(answer + "]");
  });
  clock_.Advance(1h);
  ASSERT_EQ(Call("GET", "/rest/sendData").status, 200);
  ASSERT_EQ(AllRows().size(), 2u);

  HttpAnswer errors = Call("GET", "/rest/receipt/error");
  EXPECT_EQ(errors.status, 200);
  EXPECT_EQ(errors.body, R"([{"id":")" + sale + R"(","flag":3,"error":"ТТД буруу"},{"id":")" + ret +
                             R"(","flag":3}])" + "\n");

  const std::string created = JsonDate::FromTimePoint(first_sent - 1min).ToJson();
  const std::string sent = JsonDate::FromTimePoint(first_sent).ToJson();
  HttpAnswer invalid = Call("GET", "/rest/receipt/invalid/list");
  EXPECT_EQ(invalid.status, 200);
  EXPECT_EQ(invalid.body, R"([{"id":")" + sale +
                              R"(","merchantTIN":"000012345678","tryNum":1,"errorMsg":"ТТД буруу",)"
                              R"("createdDate":)" +
                              created + R"(,"sentDate":)" + sent + R"(},{"id":")" + ret +
                              R"(","merchantTIN":"000012345678","tryNum":1,"errorMsg":null,)"
                              R"("createdDate":)" +
                              created + R"(,"sentDate":)" + sent + "}]\n");

  // A refused resend changes nothing and passes the central server's reason on.
  central_.SetAnswer(std::string(FakeCentral::kDirect),
                     FakeAnswer::Json(R"({"message":"Давхардсан"})", 400));
  HttpAnswer refused = Call("GET", "/rest/receipt/invalid/send/" + sale);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Message(refused), "Давхардсан");
  EXPECT_EQ(Find(sale)->Flag, kRejectedFlag);

  central_.ResetAnswers();
  for (const std::string& id : {sale, ret}) {
    central_.ClearRequests();
    HttpAnswer resent = Call("GET", "/rest/receipt/invalid/send/" + id);
    EXPECT_EQ(resent.status, 200) << resent.body;
    EXPECT_EQ(resent.body, "");
    auto items = testing::Items(central_.Last(FakeCentral::kDirect).body);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].flag, kRejectedFlag) << "the row goes out as stored";
    const db::ReceiptEntity row = *Find(id);
    EXPECT_EQ(row.Flag, id == ret ? kReturnFlag : kSaleFlag);
    EXPECT_TRUE(row.Sent);
    EXPECT_EQ(row.TryNum, 1);
    EXPECT_EQ(row.SentDate, first_sent);
    EXPECT_EQ(row.ErrorMsg, id == sale ? std::optional<std::string>("ТТД буруу") : std::nullopt);
  }
  EXPECT_EQ(Call("GET", "/rest/receipt/invalid/list").body, "[]");
  EXPECT_EQ(Call("GET", "/rest/receipt/error").body, "null\n");

  // Only a rejected row can be resent.
  central_.ClearRequests();
  for (const std::string& id : {sale, std::string("missing")}) {
    HttpAnswer again = Call("GET", "/rest/receipt/invalid/send/" + id);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(Message(again), "Алдаатай баримтын мэдээлэл олдсонгүй.");
  }
  EXPECT_TRUE(central_.Requests().empty());
}

TEST_F(AdminEndpointsTest, SendDataAnswersByTheOutcomeOfThePass) {
  state_->config.GetConfig().With([](Config& c) { c.PosID = 0; });
  {
    LogCapture logs;
    HttpAnswer before = Call("GET", "/rest/sendData");
    EXPECT_EQ(before.status, 503);
    EXPECT_EQ(Message(before), "Kvitra is not configured");
    EXPECT_TRUE(logs.Contains("handleSendData took "));
    EXPECT_TRUE(central_.Requests().empty());
  }

  state_->config.GetConfig().With([](Config& c) { c.PosID = 1001; });
  // The refresh fails and is only logged; the pass runs.
  central_.SetStatus(FakeCentral::kGetConfig, 500);
  InsertPending(1);
  {
    LogCapture logs;
    EXPECT_EQ(Call("GET", "/rest/sendData").status, 200);
    EXPECT_TRUE(logs.Contains("Update Config error: Server Error: status=500"));
    EXPECT_EQ(central_.Count(FakeCentral::kReceipt), 1u);
  }

  // A pass that fails (the terminal's address cannot be found) gets the default answer.
  const uint16_t closed = [] {
    testing::SilentServer s;
    return s.Port();
  }();
  Start(TestOptions(), fmt::format("http://127.0.0.1:{}/", closed));
  LogCapture logs;
  HttpAnswer failed = Call("GET", "/rest/sendData");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_TRUE(logs.Contains("Send error: "));
  EXPECT_TRUE(logs.Contains("handleSendData took "));
}

TEST_F(AdminEndpointsTest, TheServiceKeepsAnsweringDuringASlowPass) {
  InsertPending(5);
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  central_.SetHandler(std::string(FakeCentral::kReceipt), [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, 900ms, [&] { return release; });
    return FakeAnswer::Empty();
  });
  auto pass = std::async(std::launch::async, [&] { return Call("GET", "/rest/sendData"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return arrived; }));
  }

  // While the batch is with the central server, other requests and database writes go on.
  EXPECT_EQ(Call("GET", "/rest/receipt/error").status, 200);
  Insert(Row("B00000"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(pass.get().status, 200);
  EXPECT_TRUE(Find("A00000")->Sent);
}

// A central server that dribbles its configuration answer holds the refresh, and the pass
// after it, only up to the configuration limit; meanwhile the health report shows the refresh
// that has run for over a minute.
TEST_F(AdminEndpointsTest, ADribbledConfigurationEndsAtItsLimitAndShowsInHealth) {
  web::AppOptions options = TestOptions();
  options.standard_client = DefaultClientOptions();
  options.standard_client.limits.configuration.time = 1500ms;
  Start(options);
  InsertPending(1);
  central_.SetAnswer(std::string(FakeCentral::kGetConfig),
                     FakeAnswer::Json(std::string(200, ' ') + "{}").Dribble(50ms));
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto pass = std::async(std::launch::async, [&] { return Call("GET", "/rest/sendData"); });
  ASSERT_TRUE(central_.WaitForCount(FakeCentral::kGetConfig, 1));

  clock_.Advance(61s);
  HttpAnswer health = Call("GET", "/rest/health");
  // A refresh held up by a peer stops no sale: it needs an operator's attention.
  EXPECT_NE(health.body.find(R"("attention":["a configuration refresh has been running for 61)"),
            std::string::npos)
      << health.body;
  EXPECT_NE(health.body.find(R"("refreshRunningSeconds":61)"), std::string::npos);

  EXPECT_EQ(pass.get().status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logs.Contains("the central server gave no whole answer within 1500 ms"));
  EXPECT_EQ(central_.Count(FakeCentral::kReceipt), 1u);  // the pass ran after it
  health = Call("GET", "/rest/health");
  EXPECT_EQ(health.body.find("has been running"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"("refreshRunningSeconds":null,)"), std::string::npos);
}

}  // namespace
}  // namespace kvitra::transmit
