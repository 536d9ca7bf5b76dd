// GET /rest/health: 503 with the reason when a sale fails or is about to; 200 with what needs
// an operator under "attention" otherwise.
#include "web/health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.h"
#include "db/entities.h"
#include "support/temp_dir.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

using testing::HttpAnswer;

// sys_days counts in UTC, so this is noon UTC whatever the machine's time zone. The ages below are
// measured back from it.
const TimePoint kNow =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(12);

// Copies the strings out, so the result stays usable after the document is gone. The list must be
// present in the answer, since the pointer from Find is used as it comes.
std::vector<std::string> Texts(const JsonDocument& doc, std::string_view list) {
  std::vector<std::string> out;
  for (const JsonNode& r : doc.Root().Find(list)->Elements()) out.push_back(r.StringValue());
  return out;
}
std::vector<std::string> Reasons(const JsonDocument& doc) { return Texts(doc, "reasons"); }

class HealthTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    clock_.Set(kNow);
  }

  // Registered, delivered an hour ago, a whole range of lottery numbers, no rows.
  void AllWell() {
    auto db = state_->database.GetDatabase();
    ASSERT_TRUE(db);
    // An empty Where matches every row. The table-driven test calls this before each case, and a
    // receipt left by the previous case would otherwise add a second entry to the answer.
    ASSERT_TRUE((*db)->Delete<db::ReceiptEntity>(db::Where()));
    state_->config.GetConfig().With([&](Config& c) {
      // Only these two settings are put back, so a case that changes another one needs a line here
      // too.
      c.LastSentDate = JsonDate::FromTimePoint(kNow - std::chrono::hours(1));
      c.Lotteries = std::vector<Lottery>{{.Id = 1, .Prefix = "AA", .StartIndex = 1000000}};
    });
  }

  // Flag and Sent together decide how a row is counted: the tests expect flag 1 or 2 unsent to be
  // pending, flag 1 sent to await confirmation and flag 3 sent to be rejected. A failed ASSERT
  // here returns from the helper only; the test itself carries on.
  void AddRow(std::string id, int32_t flag, bool sent, TimePoint created) {
    auto db = state_->database.GetDatabase();
    ASSERT_TRUE(db);
    db::ReceiptEntity row;
    row.Id = std::move(id);
    row.Sent = sent;
    row.Flag = flag;
    row.CreatedDate = created;
    ASSERT_TRUE((*db)->Insert(row));
  }

  struct Health {
    int status = 0;
    JsonDocument doc;
  };
  // An unparsable body is recorded as a failure and an empty document is returned. ASSERT cannot
  // be used here, as its bare return needs a void function.
  Health Get() {
    HttpAnswer a = Call("GET", "/rest/health");
    auto doc = ParseJson(a.body);
    EXPECT_TRUE(doc) << a.body;
    return {a.status, doc ? std::move(*doc) : JsonDocument()};
  }
};

TEST_F(HealthTest, NotRegistered) {
  Health h = Get();
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.doc.Root().Find("status")->StringValue(), "DOWN");
  EXPECT_EQ(h.doc.Root().Find("registered")->Raw(), "false");
  EXPECT_EQ(Reasons(h.doc), std::vector<std::string>{"the terminal is not registered"});
}

TEST_F(HealthTest, AllWellWithCountsOfEachState) {
  Register();
  AllWell();
  AddRow("a", 1, false, kNow - std::chrono::hours(2));
  AddRow("b", 2, false, kNow - std::chrono::hours(3));
  AddRow("c", 1, true, kNow - std::chrono::hours(5));
  Health h = Get();
  EXPECT_EQ(h.status, 200) << h.doc.Root().Find("reasons")->Raw();
  const JsonNode& root = h.doc.Root();
  EXPECT_EQ(root.Find("status")->StringValue(), "UP");
  EXPECT_EQ(root.Find("posId")->Raw(), "1001");
  EXPECT_EQ(root.Find("database")->StringValue(), "OK");
  EXPECT_EQ(root.Find("workingKey")->StringValue(), "OK");
  // Rows a and b are pending; the oldest is b, 3 hours or 10800 seconds old. Row c is 5 hours old
  // but already sent, so it does not raise the age to 18000.
  EXPECT_EQ(
      root.Find("receipts")->Raw(),
      R"({"pending":2,"awaitingConfirmation":1,"rejected":0,"oldestPendingAgeSeconds":10800})");
  EXPECT_EQ(root.Find("lotteryNumbersLeft")->Raw(), "10000");
  EXPECT_EQ(root.Find("lastSendPass")->Raw(), "null");
  EXPECT_EQ(root.Find("attention")->Raw(), "[]");

  // A send pass that goes through is reported.
  ASSERT_TRUE(state_->transmit.SendReceipts());
  // The outcome is read only after the tasks have finished; asking earlier could still find null.
  state_->tasks.Wait();
  h = Get();
  EXPECT_EQ(h.doc.Root().Find("lastSendPass")->Find("outcome")->StringValue(), "OK");
}

// A till gates its sales on the status: what stops a sale answers 503 and is a reason; what only
// needs an operator answers 200 and is listed under "attention".
TEST_F(HealthTest, EachKindOfTroubleGivesItsReasonOrAttention) {
  Register();
  const struct {
    std::string name;
    std::function<void()> cause;
    bool stops_sales;
    std::string reason;  // the start of the one reason (or attention) given
  } cases[] = {
      {"pending too old", [&] { AddRow("a", 1, false, kNow - std::chrono::hours(25)); }, false,
       "the oldest unsent receipt waits since"},
      {"rejected receipts", [&] { AddRow("a", 3, true, kNow - std::chrono::hours(1)); }, false,
       "1 receipts were rejected"},
      {"lottery nearly exhausted",
       [&] {
         state_->config.GetConfig().With([](Config& c) {
           c.Lotteries = std::vector<Lottery>{
               {.Id = 1, .Prefix = "AA", .StartIndex = 1000000, .Index = kLotteryModulus - 900}};
         });
       },
       false, "only "},
      {"lottery used up",
       [&] { state_->config.GetConfig().With([](Config& c) { c.Lotteries.reset(); }); }, true,
       "no lottery numbers are left"},
      {"72-hour window closing",
       [&] {
         // 12 of the 72 hours remain, and sales already stop: the closing window is a reason, not
         // a matter for attention.
         state_->config.GetConfig().With([](Config& c) {
           c.LastSentDate = JsonDate::FromTimePoint(kNow - std::chrono::hours(60));
         });
       },
       true, "lottery numbers will be refused from "},
      {"72-hour window closed",
       [&] {
         state_->config.GetConfig().With([](Config& c) {
           c.LastSentDate = JsonDate::FromTimePoint(kNow - std::chrono::hours(73));
         });
       },
       true, "lottery numbers are refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the state is reset before the cause is applied; the other
    // order would wipe the cause.
    AllWell();
    c.cause();
    Health h = Get();
    EXPECT_EQ(h.status, c.stops_sales ? 503 : 200);
    EXPECT_EQ(h.doc.Root().Find("status")->StringValue(), c.stops_sales ? "DOWN" : "UP");
    std::vector<std::string> given = Texts(h.doc, c.stops_sales ? "reasons" : "attention");
    std::vector<std::string> other = Texts(h.doc, c.stops_sales ? "attention" : "reasons");
    // Exactly one entry must be given: a cause that sets off a second check fails here, and
    // given[0] below needs the entry to exist.
    ASSERT_EQ(given.size(), 1u) << h.doc.Root().Raw();
    EXPECT_TRUE(given[0].starts_with(c.reason)) << given[0];
    EXPECT_TRUE(other.empty()) << h.doc.Root().Raw();
  }
}

TEST_F(HealthTest, DatabaseThatCannotBeOpened) {
  // The folder named missing is never created, and SQLite creates a database file but not its
  // parent folder, so opening fails. A separate AppState is built for this and CheckHealth is
  // called on it directly, without HTTP.
  kvitra::testing::TempDir dir;
  const std::string ini =
      dir.Write("kvitra.ini", "[General]\nworkDir=" + dir.str() +
                                  "\n[db]\ndriver=QSQLITE\nhost=\nname=" + dir.str() +
                                  "/missing/kvitra.db\n");
  AppState state(clock_, SettingsSource::ForFile(ini), dir.str());
  HealthReport report = CheckHealth(state);
  ASSERT_TRUE(report.database_error);
  EXPECT_NE(std::find_if(report.reasons.begin(), report.reasons.end(),
                         [](const std::string& r) {
                           return r.starts_with("the database does not answer: ");
                         }),
            report.reasons.end());
}

}  // namespace
}  // namespace kvitra::web
