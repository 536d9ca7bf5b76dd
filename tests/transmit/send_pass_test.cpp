// Send passes against the fake central server: batches, marking, the confirmation check, the
// failures that must leave rows alone, noSend, and what a pass records afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/host_identity.h"
#include "support/log_capture.h"
#include "support/silent_server.h"
#include "transmit/transmit_env.h"

namespace kvitra::transmit {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::LogCapture;
using testing::RecordedRequest;
using FakeCentral = testing::FakeCentralServer;

// Counts requests in flight at the fake; each waits (up to a limit) until `target` are in
// flight together, so concurrent senders meet and sequential ones do not.
class InFlight {
 public:
  // The wait limit keeps a request that never meets enough others from hanging the test; it is
  // answered once the limit has passed.
  explicit InFlight(std::size_t target, std::chrono::milliseconds wait = 700ms)
      : target_(target), wait_(wait) {}

  // The returned handler points back to this object, which must therefore outlive the requests it
  // serves. Handlers taken from one object share its counts.
  testing::FakeHandler Handler(FakeAnswer answer = FakeAnswer::Empty()) {
    return [this, answer](const RecordedRequest&) {
      std::unique_lock lock(mu_);
      // The peak is taken on arrival, before any waiting, so it is right even when the target is
      // never reached.
      max_ = std::max(max_, ++now_);
      changed_.notify_all();
      // Waiting releases the mutex, which lets further requests in to be counted.
      changed_.wait_for(lock, wait_, [&] { return now_ >= target_; });
      --now_;
      return answer;
    };
  }
  std::size_t Max() {
    std::lock_guard lock(mu_);
    return max_;
  }

 private:
  const std::size_t target_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t now_ = 0, max_ = 0;
};

class SendPassTest : public testing::TransmitTest {
 protected:
  // Stays zero until a pass has delivered something.
  JsonDate LastSentDate() {
    return state_->config.GetConfig().With([](const Config& c) { return c.LastSentDate; });
  }
  // Success means that the pass ran to its end, not that its batches were taken; refused batches
  // show up in LastSendPass.
  Status Pass() { return state_->transmit.SendReceipts(); }

  // Pending rows never touched by a send.
  void ExpectUntouched(const std::vector<db::ReceiptEntity>& rows) {
    for (const db::ReceiptEntity& row : rows) {
      EXPECT_FALSE(row.Sent) << row.Id;
      EXPECT_EQ(row.TryNum, 0) << row.Id;
      EXPECT_FALSE(row.SentDate) << row.Id;
    }
  }
};

TEST_F(SendPassTest, BatchesOfAHundredGoOutTogetherAndTheirRowsAreMarked) {
  // 250 rows make batches of 100, 100 and 50, enough for three requests to meet.
  InsertPending(250);
  db::ReceiptEntity rejected = Row("B00000");
  rejected.Flag = kRejectedFlag;
  // Rejected after being sent, so the row belongs to the check and not to the batches.
  rejected.Sent = true;
  rejected.ErrorMsg = "refused";
  rejected.SentDate = clock_.Now() - 2h;
  Insert(rejected);
  db::ReceiptEntity later = Row("C00000");
  // A row dated after the pass's own time is not yet due.
  later.CreatedDate = clock_.Now() + 1s;
  Insert(later);
  InFlight in_flight(3);
  central_.SetHandler(std::string(FakeCentral::kReceipt), in_flight.Handler());

  ASSERT_TRUE(Pass());

  EXPECT_EQ(in_flight.Max(), 3u);
  auto batches = SentBatches();
  // Concurrent batches arrive in no fixed order. Sorting compares their first ids and brings back
  // A00000, A00100, A00200.
  std::sort(batches.begin(), batches.end());
  ASSERT_EQ(batches.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    const std::size_t size = b < 2 ? 100 : 50;
    ASSERT_EQ(batches[b].size(), size);
    // Rows keep their id order inside a batch: the item at index 5 of the second batch is A00105.
    for (std::size_t i = 0; i < size; ++i)
      EXPECT_EQ(batches[b][i], fmt::format("A{:05}", b * 100 + i));
  }
  std::set<std::string> tokens;
  for (const RecordedRequest& r : central_.Requests(FakeCentral::kReceipt)) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
    tokens.insert(r.Header("Authorization").value_or(""));
  }
  EXPECT_EQ(tokens.size(), 3u) << "each batch asks for a fresh token";

  const testing::SentItem first =
      testing::Items(central_.Requests(FakeCentral::kReceipt)[0].body)[0];
  // Any batch may have arrived first, so the expected row is built again from the id that was
  // received.
  const db::ReceiptEntity stored = Row(first.id);
  // Comparing vectors checks the order of the JSON keys as well as their names.
  EXPECT_EQ(first.keys, (std::vector<std::string>{"id", "merchantTin", "macAddress", "ipAddress",
                                                  "receipt", "checksum", "flag"}));
  EXPECT_EQ(first.merchantTin, stored.MerchantTin);
  EXPECT_EQ(first.ipAddress, "127.0.0.1");
  EXPECT_EQ(first.macAddress, GetMAC("127.0.0.1").value_or("?"));
  EXPECT_EQ(first.receipt, stored.Data);
  EXPECT_EQ(first.checksum, stored.Checksum);
  EXPECT_EQ(first.flag, kSaleFlag);

  for (const db::ReceiptEntity& row : AllRows()) {
    if (row.Id.starts_with("A")) {
      EXPECT_TRUE(row.Sent) << row.Id;
      EXPECT_EQ(row.TryNum, 1) << row.Id;
      EXPECT_EQ(row.SentDate, clock_.Now()) << row.Id;
    }
  }
  EXPECT_EQ(Find("B00000")->TryNum, 0);
  EXPECT_EQ(Find("B00000")->Flag, kRejectedFlag);
  ExpectUntouched({*Find("C00000")});

  // The rejected row is asked about, never sent again in a batch.
  ASSERT_EQ(central_.Count(FakeCentral::kReceiptCheck), 1u);
  auto checked = testing::Items(central_.Last(FakeCentral::kReceiptCheck).body);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].id, "B00000");

  EXPECT_EQ(LastSentDate(), JsonDate::FromTimePoint(clock_.Now()));
  // The refreshes that follow a pass run as background tasks, so their requests can be counted
  // only once these have finished.
  state_->tasks.Wait();
  EXPECT_EQ(central_.Count(FakeCentral::kGetBankAccounts), 1u);
  EXPECT_EQ(central_.Count(FakeCentral::kProductsVersion), 1u);
  EXPECT_EQ(central_.Count(FakeCentral::kGetBranchInfo), 1u);
}

TEST_F(SendPassTest, TheNextPassFirstAsksAboutSentRows) {
  InsertPending(250);
  ASSERT_TRUE(Pass());
  // Rows ending in 0 are confirmed, in 1 rejected with a reason, in 2 rejected without one
  // (keeping the reason they had); the rest are not mentioned. An unknown id changes nothing.
  ASSERT_TRUE(Db()->Exec("UPDATE \"receipt\" SET \"errorMsg\" = 'old reason' WHERE \"id\" = ?",
                         {"A00002"}));
  // Overlapping checks would meet within the 50 ms and raise the peak to 2; checks made in turn
  // each wait it out alone.
  InFlight in_flight(2, 50ms);
  central_.SetHandler(std::string(FakeCentral::kReceiptCheck), [&](const RecordedRequest& r) {
    (void)in_flight.Handler()(r);
    // The unknown id opens the list, so each later item can bring its own leading comma.
    std::string answer = R"([{"id":"ZZZ","flag":1})";
    for (const testing::SentItem& item : testing::Items(r.body)) {
      EXPECT_EQ(item.tryNum, 1) << item.id;
      switch (item.id.back()) {
        case '0':
          // The flag comes from the tens digit: the character '0' is 48, a multiple of 3, so
          // A00000 gets 0, A00010 gets 1 and A00020 gets 2. All three values must count as a
          // confirmation.
          answer += fmt::format(R"(,{{"id":"{}","flag":{}}})", item.id, item.id[4] % 3);
          break;
        case '1':
          answer += fmt::format(R"(,{{"id":"{}","flag":3,"error":"bad {}"}})", item.id, item.id);
          break;
        case '2':
          answer += fmt::format(R"(,{{"id":"{}","flag":3}})", item.id);
          break;
      }
    }
    return FakeAnswer::Json(answer + "]");
  });
  // Forgets the first pass, so the counts and the request order below belong to the second alone.
  central_.ClearRequests();
  clock_.Advance(1h);

  ASSERT_TRUE(Pass());

  EXPECT_EQ(in_flight.Max(), 1u) << "check batches go one after another";
  auto checks = SentBatches(FakeCentral::kReceiptCheck);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].size(), 100u);
  EXPECT_EQ(checks[1].size(), 100u);
  EXPECT_EQ(checks[2].size(), 50u);
  std::vector<std::string> order;
  for (const RecordedRequest& r : central_.Requests()) order.push_back(r.path);
  const auto first_batch = std::find(order.begin(), order.end(), FakeCentral::kReceipt);
  EXPECT_EQ(std::count(order.begin(), first_batch, FakeCentral::kReceiptCheck), 3)
      << "every check is answered before the first batch is sent";

  std::size_t resent = 0;
  for (const auto& batch : SentBatches()) resent += batch.size();
  // Each last digit covers 25 rows. The 25 confirmed are deleted and the 50 rejected are held
  // back, so 175 of 250 go out again and 225 stay stored.
  EXPECT_EQ(resent, 175u);
  const std::vector<db::ReceiptEntity> rows = AllRows();
  EXPECT_EQ(rows.size(), 225u);
  for (const db::ReceiptEntity& row : rows) {
    switch (row.Id.back()) {
      case '1':
        EXPECT_EQ(row.Flag, kRejectedFlag);
        EXPECT_EQ(row.ErrorMsg, "bad " + row.Id);
        // Still one try: the rejection came before the batches were formed and kept the row out of
        // them.
        EXPECT_EQ(row.TryNum, 1);
        break;
      case '2':
        EXPECT_EQ(row.Flag, kRejectedFlag);
        EXPECT_EQ(row.ErrorMsg,
                  row.Id == "A00002" ? std::optional<std::string>("old reason") : std::nullopt);
        break;
      default:
        EXPECT_EQ(row.Flag, kSaleFlag);
        // Rows the answer did not mention count as undelivered, so they were sent a second time.
        EXPECT_EQ(row.TryNum, 2) << row.Id;
        EXPECT_EQ(row.SentDate, clock_.Now());
    }
  }

  // A rejected row that the central server later confirms is deleted.
  central_.SetJson(FakeCentral::kReceiptCheck, R"([{"id":"A00001","flag":2}])");
  // The rejected row is still asked about, which is what lets a late confirmation reach it.
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(Find("A00001"));
}

// A damaged sent row (its try count not a number, a blob, out of range) neither stops the check
// nor drops a row from it: values are read leniently, so no row fails on its own.
TEST_F(SendPassTest, ADamagedSentRowStopsNoCheck) {
  InsertPending(250);
  ASSERT_TRUE(Pass());
  // All three damaged rows fall into the second check batch, A00100 to A00199; losing that batch
  // would leave 150 ids asked about instead of 250.
  ASSERT_TRUE(Db()->Exec("UPDATE \"receipt\" SET \"tryNum\" = 'x' WHERE \"id\" = 'A00120'"));
  ASSERT_TRUE(Db()->Exec("UPDATE \"receipt\" SET \"tryNum\" = X'FF00' WHERE \"id\" = 'A00121'"));
  ASSERT_TRUE(Db()->Exec("UPDATE \"receipt\" SET \"tryNum\" = 9e999 WHERE \"id\" = 'A00122'"));
  central_.ClearRequests();
  ASSERT_TRUE(Pass());
  std::set<std::string> asked;
  for (const auto& batch : SentBatches(FakeCentral::kReceiptCheck))
    asked.insert(batch.begin(), batch.end());
  EXPECT_EQ(asked.size(), 250u);
}

TEST_F(SendPassTest, AnAnswerThatCannotBeReadChangesNoRow) {
  InsertPending(3);
  ASSERT_TRUE(Pass());
  const auto before = AllRows();
  // One answer fails by its status, the other by JSON that breaks off midway.
  for (auto answer : {FakeAnswer::Text(500, "down"), FakeAnswer::Json("[{\"id\":")}) {
    central_.SetAnswer(std::string(FakeCentral::kReceiptCheck), answer);
    // Rows whose check failed go into a batch again. With the batches refused too, the try count
    // must stay at 1.
    central_.SetStatus(FakeCentral::kReceipt, 503);
    LogCapture logs;
    ASSERT_TRUE(Pass());
    EXPECT_TRUE(logs.Contains("Error is occured after check receiptIds: ")) << answer.body;
    EXPECT_EQ(AllRows().size(), before.size());
    for (const db::ReceiptEntity& row : AllRows()) EXPECT_EQ(row.TryNum, 1);
  }
}

// A check answer speaks only for the rows it was asked about, and only with a flag: an echo of
// the request, or verdicts on rows never sent, must not delete receipts the central server may
// never have had.
TEST_F(SendPassTest, OnlyAFlaggedVerdictOnARowTheCheckAskedAboutChangesIt) {
  InsertPending(4);
  ASSERT_TRUE(Pass());
  InsertPending(2, "P");  // never sent, so never asked about
  // Seven items come back: P00000, P00001 and ZZZ were not asked about, and the four A rows are
  // echoed without a flag. These are the 3 and the 4 in the log line below.
  central_.SetHandler(std::string(FakeCentral::kReceiptCheck), [](const RecordedRequest& r) {
    std::string answer = R"([{"id":"P00000","flag":1},{"id":"P00001","flag":3,"error":"x"},)"
                         R"({"id":"ZZZ","flag":0})";
    for (const testing::SentItem& item : testing::Items(r.body))
      answer += fmt::format(R"(,{{"id":"{}","tryNum":{}}})", item.id, item.tryNum);
    return FakeAnswer::Json(answer + "]");
  });
  central_.SetStatus(FakeCentral::kReceipt, 500);  // the pending rows stay pending
  clock_.Advance(1h);
  {
    LogCapture logs;
    ASSERT_TRUE(Pass());
    const std::string ignored =
        "Check answers changed nothing for 4 items without a flag and 3 items of receipts not "
        "asked about";
    const auto lines = logs.Lines();
    // The ignored items are summed up in a single line for the pass, not logged one by one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(ignored) != l.npos; }),
              1);
  }
  const std::vector<db::ReceiptEntity> rows = AllRows();
  ASSERT_EQ(rows.size(), 6u);
  for (const db::ReceiptEntity& row : rows) {
    EXPECT_EQ(row.Flag, kSaleFlag) << row.Id;
    // The A rows keep their sent mark and the P rows stay unsent, so neither the echo nor the
    // foreign verdicts touched a row.
    EXPECT_EQ(row.Sent, row.Id.starts_with("A")) << row.Id;
  }

  // Flagged verdicts on rows it asked about apply as before.
  central_.SetJson(FakeCentral::kReceiptCheck,
                   R"([{"id":"A00000","flag":1},{"id":"A00001","flag":3,"error":"bad"}])");
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(Find("A00000"));
  EXPECT_EQ(Find("A00001")->Flag, kRejectedFlag);
  EXPECT_EQ(Find("A00001")->ErrorMsg, "bad");
}

// A pass whose batches all failed delivered nothing: the date that opens the lottery stays, and
// the outcome says what failed. A redirect is one such failure, and its target is never asked.
TEST_F(SendPassTest, BatchFailuresLeaveRowsAndTheDeliveryDateAsTheyWere) {
  testing::SilentServer garbage("garbage\r\n\r\n");
  FakeCentral elsewhere;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string logged;
  } cases[] = {
      {"500", [&] { central_.SetStatus(FakeCentral::kReceipt, 500, "boom"); },
       "Error is occured after send receipts: status=500, error=500 Internal Server Error"},
      {"silent",
       [&] {
         central_.SetAnswer(std::string(FakeCentral::kReceipt), FakeAnswer::Empty().After(10s));
       },
       "Error is occured after send receipts: POST"},
      {"redirect",
       [&] {
         central_.SetAnswer(
             std::string(FakeCentral::kReceipt),
             FakeAnswer::Redirect(307, elsewhere.BaseUrl() + std::string(FakeCentral::kReceipt)));
       },
       "the central server answered 307 Temporary Redirect; redirects are not followed"},
      {"garbage", [&] { Start(TestOptions(), garbage.BaseUrl()); },
       "Error is occured after send receipts: POST"},
  };
  InsertPending(120);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    clock_.Advance(1h);
    LogCapture logs;
    EXPECT_TRUE(Pass());  // failed batches do not fail the pass
    EXPECT_TRUE(logs.Contains(c.logged));
    ExpectUntouched(AllRows());
    EXPECT_TRUE(LastSentDate().IsZero());
    const auto outcome = state_->transmit.LastSendPass();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->tally.batches_failed, 2u);
    EXPECT_EQ(outcome->tally.batches_accepted, 0u);
  }
  EXPECT_EQ(elsewhere.Connections(), 0u);
  const std::string health = Call("GET", "/rest/health").body;
  EXPECT_NE(health.find(R"("outcome":"2 of 2 batches failed","batchesAccepted":0,)"
                        R"("batchesFailed":2,"checksAnswered":0,"checksFailed":0})"),
            std::string::npos)
      << health;
  EXPECT_NE(health.find("nothing was delivered to the central server yet"), std::string::npos);
  // The service was restarted for the last case: its one pass.
  EXPECT_NE(
      Call("GET", "/metrics").body.find(R"(kvitra_send_passes_total{outcome="incomplete"} 1)"),
      std::string::npos);

  Start();
  central_.ResetAnswers();
  central_.ClearRequests();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(SentBatches().size(), 2u);
  for (const db::ReceiptEntity& row : AllRows()) EXPECT_EQ(row.TryNum, 1) << row.Id;
  EXPECT_EQ(LastSentDate(), JsonDate::FromTimePoint(clock_.Now()));

  // With nothing waiting, a pass delivers when the checks it made were answered.
  central_.SetHandler(std::string(FakeCentral::kReceiptCheck), [](const RecordedRequest& r) {
    std::string answer;
    for (const testing::SentItem& item : testing::Items(r.body)) {
      if (item.id.starts_with("A"))
        answer += fmt::format(R"({}{{"id":"{}","flag":1}})", answer.empty() ? "" : ",", item.id);
    }
    return FakeAnswer::Json("[" + answer + "]");
  });
  db::ReceiptEntity rejected = Row("B00000", kRejectedFlag);
  rejected.Sent = true;
  Insert(rejected);
  central_.QueueAnswer(std::string(FakeCentral::kReceiptCheck), FakeAnswer::Text(503, ""));
  clock_.Advance(1h);
  ASSERT_TRUE(Pass());  // the first check fails: its hundred rows go in a batch again
  EXPECT_EQ(LastSentDate(), JsonDate::FromTimePoint(clock_.Now()));  // batches were taken
  ASSERT_TRUE(Pass());
  EXPECT_EQ(AllRows().size(), 1u);  // only the rejected row is left: it is never batch-sent
  central_.SetStatus(FakeCentral::kReceiptCheck, 503);
  const JsonDate delivered = LastSentDate();
  clock_.Advance(1h);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(LastSentDate(), delivered);
  EXPECT_EQ(state_->transmit.LastSendPass()->tally.checks_failed, 1u);
  central_.SetJson(FakeCentral::kReceiptCheck, "[]");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(LastSentDate(), JsonDate::FromTimePoint(clock_.Now()));
}

TEST_F(SendPassTest, NoSendMarksRowsWithoutSendingThemButStillChecks) {
  Start(TestOptions(), {}, "noSend=true\n");
  InsertPending(3);
  db::ReceiptEntity sent = Row("B00000");
  sent.Sent = true;
  // Starts at 4 to show that noSend adds a try to the old count instead of setting it.
  sent.TryNum = 4;
  Insert(sent);

  ASSERT_TRUE(Pass());

  EXPECT_EQ(central_.Count(FakeCentral::kReceipt), 0u);
  EXPECT_EQ(central_.Count(FakeCentral::kReceiptCheck), 1u);
  for (const db::ReceiptEntity& row : AllRows()) {
    EXPECT_TRUE(row.Sent);
    // The check did not confirm B00000, so it is due again with the new rows, and marking takes it
    // from 4 to 5.
    EXPECT_EQ(row.TryNum, row.Id == "B00000" ? 5 : 1);
    EXPECT_EQ(row.SentDate, clock_.Now());
  }
}

TEST_F(SendPassTest, AnUnregisteredTerminalSendsNothing) {
  InsertPending(2);
  state_->config.GetConfig().With([](Config& c) { c.PosID = 0; });
  // Taken beforehand to prove that the pass gives up before it asks for a token, not merely before
  // it sends.
  const std::size_t tokens = identity_.TokenRequests();

  auto sent = Pass();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Kvitra is not configured");
  EXPECT_TRUE(central_.Requests().empty());
  EXPECT_EQ(identity_.TokenRequests(), tokens);
}

TEST_F(SendPassTest, AnUnknownAddressFailsThePassBeforeAnythingIsRecorded) {
  // Borrows a free port and gives it up again when the server is destroyed at the end of the
  // lambda, so that nothing listens there.
  const uint16_t closed = [] {
    testing::SilentServer s;
    return s.Port();
  }();
  Start(TestOptions(), fmt::format("http://127.0.0.1:{}/", closed));
  InsertPending(2);

  auto sent = Pass();

  // Unlike a refused or unreadable answer, which costs just its batch, a server that cannot be
  // reached fails the pass as a whole.
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("sending receipts"), std::string::npos)
      << sent.error().message;
  EXPECT_TRUE(LastSentDate().IsZero());
  ExpectUntouched(AllRows());
}

TEST_F(SendPassTest, BatchesInFlightNeverExceedTheWorkers) {
  web::AppOptions options = TestOptions();
  options.transmission.concurrent_batches = 2;
  Start(options);
  InsertPending(700);
  InFlight in_flight(3, 30ms);
  central_.SetHandler(std::string(FakeCentral::kReceipt), in_flight.Handler());

  ASSERT_TRUE(Pass());

  EXPECT_EQ(in_flight.Max(), 2u);
  EXPECT_EQ(SentBatches().size(), 7u);
  for (const db::ReceiptEntity& row : AllRows()) EXPECT_EQ(row.TryNum, 1) << row.Id;
}

TEST_F(SendPassTest, TheLastSentDateOpensTheLotteryForSeventyTwoHours) {
  ASSERT_TRUE(state_->lottery.AddLottery({.Id = 1, .Prefix = "AA", .StartIndex = 1000000}));
  EXPECT_FALSE(state_->lottery.ChooseLottery()) << "never sent";
  const TimePoint sent_at = clock_.Now();
  // No receipt is stored, so there is nothing to send or check, and such a pass still sets the
  // date.
  ASSERT_TRUE(Pass());

  // The limit is inclusive: at exactly 72 hours the lottery still opens, and one second later it
  // is refused.
  clock_.Set(sent_at + 72h);
  EXPECT_TRUE(state_->lottery.ChooseLottery());
  clock_.Set(sent_at + 72h + 1s);
  auto late = state_->lottery.ChooseLottery();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kLotteryExpiredMessage);

  // The date survives a restart.
  Start();
  // Compared with the time of the pass, not the current one, which is over 72 hours later: a
  // restart must not renew the date.
  EXPECT_EQ(LastSentDate(), JsonDate::FromTimePoint(sent_at));
}

}  // namespace
}  // namespace kvitra::transmit
