// Sending one row at once: the direct endpoints and their refusals, the immediate send of a
// stored receipt and the direct send by id.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "transmit/transmit_env.h"

namespace kvitra::transmit {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::LogCapture;
using FakeCentral = testing::FakeCentralServer;

class DirectSendTest : public testing::TransmitTest {
 protected:
  Transmission& transmit() { return state_->transmit; }
};

TEST_F(DirectSendTest, TheBankFlagAndNoEasyResponseChooseTheEndpoint) {
  struct Case {
    bool bank;
    const char* noEasyResponse;
    std::string_view path;
  } cases[] = {
      {false, "true", FakeCentral::kDirect},
      {false, "false", FakeCentral::kDirect},
      {true, "true", FakeCentral::kDirectBankQueue},
      {true, "false", FakeCentral::kDirectBank},
  };
  db::ReceiptEntity row = Row("A00001", kReturnFlag);
  Insert(row);
  for (const Case& c : cases) {
    Start(TestOptions(), {}, std::string("noEasyResponse=") + c.noEasyResponse + "\n");
    central_.ClearRequests();
    ASSERT_TRUE(transmit().sendSingleReceipt(row, c.bank)) << c.path;
    ASSERT_EQ(central_.Requests().size(), 1u) << c.path;
    const testing::RecordedRequest sent = central_.Requests()[0];
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.Header("Content-Type"), "application/json; charset=UTF-8");
    ASSERT_EQ(sent.body.front(), '{') << "one object, not a list";
    const testing::SentItem item = testing::Items(sent.body).at(0);
    EXPECT_EQ(item.id, row.Id);
    EXPECT_EQ(item.receipt, row.Data);
    EXPECT_EQ(item.flag, kReturnFlag);
  }
  // A cached token is reused; the row is left as it was.
  const std::size_t tokens = identity_.TokenRequests();
  ASSERT_TRUE(transmit().sendSingleReceipt(row, false));
  EXPECT_EQ(identity_.TokenRequests(), tokens);
  EXPECT_FALSE(Find(row.Id)->Sent);
}

TEST_F(DirectSendTest, ARefusalIsTheCentralServersMessageOrItsStatus) {
  const std::string json = "application/json; charset=UTF-8";
  struct Case {
    int status;
    std::string content_type, body, error;
  } cases[] = {
      {400, json, R"({"message":"Баримт буруу байна"})", "Баримт буруу байна"},
      {409, "Application/JSON", R"({"Message":"x","message":"last","message":"final"})", "final"},
      {400, json, R"({"error":"no message"})", "unexpected response status: 400"},
      {400, json, R"({"message":5})", "unexpected response status: 400"},
      {400, json, "null", "unexpected response status: 400"},
      {503, "text/plain", R"({"message":"not json"})", "unexpected response status: 503"},
      {400, json, R"({"message":)", "unexpected end of JSON input"},
      {400, json, R"(["message"])",
       "json: cannot unmarshal array into value of type map[string]interface {}"},
  };
  const db::ReceiptEntity row = Row("A00001");
  for (const Case& c : cases) {
    central_.SetAnswer(std::string(FakeCentral::kDirect),
                       FakeAnswer::Of(c.status, c.content_type, c.body));
    LogCapture logs;
    auto sent = transmit().sendSingleReceipt(row, false);
    ASSERT_FALSE(sent) << c.body;
    EXPECT_EQ(sent.error().message, c.error) << c.body;
    EXPECT_TRUE(logs.Contains(fmt::format(
        "Error occurred after sending receipt: status={}, error={}", c.status, c.status)))
        << c.body;
  }
}

TEST_F(DirectSendTest, TheImmediateSendMarksTheRowOnlyWhenTheCentralServerTookIt) {
  db::ReceiptEntity row = Row("A00001");
  Insert(row);
  central_.SetAnswer(std::string(FakeCentral::kDirectBank),
                     FakeAnswer::Json(R"({"message":"Банк олдсонгүй"})", 400));
  {
    LogCapture logs;
    auto sent = transmit().sendEasy(row, /*bank=*/true);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Банк олдсонгүй");
    EXPECT_TRUE(logs.Contains("Error occurred after sending receipt 1 : Банк олдсонгүй"));
    EXPECT_FALSE(Find(row.Id)->Sent);
  }

  central_.ResetAnswers();
  ASSERT_TRUE(transmit().sendEasy(row, /*bank=*/true));
  const db::ReceiptEntity marked = *Find(row.Id);
  EXPECT_TRUE(marked.Sent);
  EXPECT_EQ(marked.SentDate, clock_.Now());
  EXPECT_EQ(marked.TryNum, 0);

  // Until the check removes it, the next pass sends it in a batch too.
  clock_.Advance(1h);
  ASSERT_TRUE(transmit().SendReceipts());
  EXPECT_EQ(SentBatches(), (std::vector<std::vector<std::string>>{{row.Id}}));
  EXPECT_EQ(Find(row.Id)->TryNum, 1);
}

// The connection closes after the direct endpoint read the receipt: the central server may have
// it or not, so the till is told it was not sent and the row waits for the next pass, which
// sends it as a batch; the request is never repeated behind the till's back.
TEST_F(DirectSendTest, AnImmediateSendCutOffAfterItWentOutIsNotRepeated) {
  db::ReceiptEntity first = Row("A00001"), second = Row("A00002");
  Insert(first);
  Insert(second);
  ASSERT_TRUE(transmit().sendEasy(first, /*bank=*/false));  // leaves a connection for reuse
  central_.QueueAnswer(std::string(FakeCentral::kDirect), FakeAnswer::Drop());

  auto sent = transmit().sendEasy(second, /*bank=*/false);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("it is not sent again"), std::string::npos)
      << sent.error().message;
  EXPECT_EQ(central_.Count(FakeCentral::kDirect), 2u);
  EXPECT_FALSE(Find(second.Id)->Sent);
}

TEST_F(DirectSendTest, DirectSendByIdIsABatchOfOne) {
  Insert(Row("A00001"));
  Insert(Row("A00002"));
  ASSERT_TRUE(transmit().directSend("A00001"));
  EXPECT_EQ(SentBatches(), (std::vector<std::vector<std::string>>{{"A00001"}}));
  EXPECT_EQ(Find("A00001")->TryNum, 1);
  EXPECT_FALSE(Find("A00002")->Sent);

  ASSERT_TRUE(transmit().directSend("missing"));
  EXPECT_EQ(central_.Count(FakeCentral::kReceipt), 1u);
}

TEST_F(DirectSendTest, NoSendStopsTheDirectSendByIdButNotTheImmediateOne) {
  Start(TestOptions(), {}, "noSend=true\n");
  Insert(Row("A00001"));
  Insert(Row("A00002"));

  ASSERT_TRUE(transmit().directSend("A00001"));
  EXPECT_EQ(central_.Count(FakeCentral::kReceipt), 0u);
  EXPECT_EQ(Find("A00001")->TryNum, 1);

  ASSERT_TRUE(transmit().sendEasy(*Find("A00002"), false));
  EXPECT_EQ(central_.Count(FakeCentral::kDirect), 1u);
  EXPECT_TRUE(Find("A00002")->Sent);
}

}  // namespace
}  // namespace kvitra::transmit
