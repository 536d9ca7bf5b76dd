// Returns over HTTP: the stored return record, the issuer found from the id, the failures that
// store nothing, and the record's way to the central server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/entities.h"
#include "receipt/stored_data.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

using testing::HttpAnswer;
using testing::Message;
using testing::TerminalAnswers;

constexpr std::string_view kTwelveDigitTin = "123456789012";
constexpr std::string_view kElevenDigitTin = "12345678901";

// An id issued today under `prefix` (15 characters), running number `running`.
std::string IdUnder(std::string_view prefix, int running = 1) {
  return fmt::format("{}09839{:05}10000123", prefix, running);
}

class ReceiptReturnTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    TerminalAnswers answers;
    answers.merchants = R"([{"tin":"12345678901","name":"Дэлгүүр","vatPayer":true},)"
                        R"({"tin":"123456789012","name":"Зах","vatPayer":false}])";
    Answer(answers);
    Register();
  }

  HttpAnswer Return(std::string_view id, std::string_view date = "2026-12-14 09:30:00") {
    return Call("DELETE", "/rest/receipt", fmt::format(R"({{"id":"{}","date":"{}"}})", id, date));
  }

  std::vector<db::ReceiptEntity> Rows() {
    auto db = state_->database.GetDatabase();
    EXPECT_TRUE(db);
    auto rows = (*db)->Select<db::ReceiptEntity>();
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<db::ReceiptEntity>{});
  }
};

TEST_F(ReceiptReturnTest, StoresAPendingReturnRecordUnderTheIssuersTin) {
  const std::string twelve = IdUnder("123456789012007");  // 12-digit TIN, branch 7
  const std::string eleven = IdUnder("012345678901007");  // 11-digit TIN after a 0
  for (const std::string& id : {twelve, eleven}) {
    HttpAnswer a = Return(id);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "");
  }

  std::vector<db::ReceiptEntity> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const db::ReceiptEntity& row : rows) {
    const bool is_twelve = row.Id == "R" + twelve;
    EXPECT_TRUE(is_twelve || row.Id == "R" + eleven) << row.Id;
    EXPECT_EQ(row.MerchantTin, is_twelve ? kTwelveDigitTin : kElevenDigitTin);
    EXPECT_EQ(row.Flag, 2);
    EXPECT_FALSE(row.Sent);
    EXPECT_EQ(row.TryNum, 0);
    EXPECT_FALSE(row.Received);
    EXPECT_FALSE(row.ErrorMsg);
    EXPECT_FALSE(row.SentDate);
    EXPECT_EQ(row.CreatedDate, clock_.Now());
    // Sealed like a sale: the return's own JSON text under the working key.
    auto text = receipt::OpenStoredData(row.Data, row.Checksum, state_->keys);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text,
              fmt::format(R"({{"id":"{}","date":"2026-12-14 09:30:00"}})", row.Id.substr(1)));
  }

  // The next send pass delivers the return records like any stored receipt.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_EQ(Call("GET", "/rest/sendData").status, 200);
  auto sent = central_.Requests(kvitra::testing::FakeCentralServer::kReceipt);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("id":"R)" + twelve + R"(")"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("flag":2)"), std::string::npos) << sent[0].body;
  for (const db::ReceiptEntity& row : Rows()) EXPECT_TRUE(row.Sent) << row.Id;
}

TEST_F(ReceiptReturnTest, FailuresStoreNothing) {
  const std::string stored = IdUnder("123456789012007");
  ASSERT_EQ(Return(stored).status, 200);

  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {fmt::format(R"({{"id":"{}","date":"2026-12-14 09:30:00"}})", stored), 500,
       "receipt " + stored + " is already returned"},
      {fmt::format(R"({{"id":"{}"}})", stored.substr(1)), 500, "Баримтын дугаар буруу байна."},
      {fmt::format(R"({{"id":"{}0"}})", stored), 500, "Баримтын дугаар буруу байна."},
      {"{}", 500, "Баримтын дугаар буруу байна."},
      // A 14-character TIN whose first 12 and next 11 characters are no registered merchant.
      {fmt::format(R"({{"id":"{}"}})", IdUnder("998877665544330")), 500,
       "Баримтын дугаар нь ААН-н жагсаалттай таарсангүй."},
  };
  for (const Case& c : cases) {
    HttpAnswer a = Call("DELETE", "/rest/receipt", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(Message(a), c.message) << c.body;
  }
  HttpAnswer not_json = Call("DELETE", "/rest/receipt", "{\"id\":");
  EXPECT_EQ(not_json.status, 400) << not_json.body;
  EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
}  // namespace kvitra::web
