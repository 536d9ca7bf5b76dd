// Lottery numbers of receipts: who gets one, the check row of each number, the pool's refusals
// as messages, and the check table kept small.
#include "receipt/lottery_draw.h"

#include <gtest/gtest.h>

#include "core/log_setup.h"
#include "receipt/receipt_env.h"
#include "support/fixed_random.h"
#include "support/log_capture.h"

namespace kvitra::receipt {
namespace {

using namespace std::chrono_literals;

TEST(LotteryEligible, ConsumerReceiptsWithATaxedPartAndNoReportMonth) {
  using Types = std::vector<std::string_view>;
  struct Case {
    std::string_view type, inactive;
    Types taxes;
    bool reportMonth, eligible;
  } cases[] = {
      {"B2C_RECEIPT", "", {"VAT_ABLE"}, false, true},
      {"B2C_RECEIPT", "", {"NOT_VAT", "VAT_FREE"}, false, true},
      {"B2C_RECEIPT", "", {"NOT_VAT"}, false, false},
      {"B2C_RECEIPT", "", {}, false, false},
      {"B2C_RECEIPT", "012345678901007098390000010000123", {"VAT_ABLE"}, false, false},
      {"B2C_RECEIPT", "", {"VAT_ABLE"}, true, false},
      {"B2B_RECEIPT", "", {"VAT_ABLE"}, false, false},
      {"B2C_INVOICE", "", {"VAT_ABLE"}, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LotteryEligible(c.type, c.inactive, c.taxes, c.reportMonth), c.eligible)
        << c.type << " " << c.inactive << " " << c.taxes.size() << " " << c.reportMonth;
}

TEST(CheckReceiptId, KeyedDigestThatNeverChanges) {
  // Pinned: stored rows are found again only while the suffix stays the same.
  EXPECT_EQ(CheckReceiptId("AB 00001234"), "a3385f1e5c1355821a380962145654b296d15157");
  EXPECT_NE(CheckReceiptId("AB 00001235"), CheckReceiptId("AB 00001234"));
}

// The table is counted when its size is unknown and again only once it may pass the limit.
TEST(CheckRowTally, CountsOnlyWhenTheTableMayBePastTheLimit) {
  CheckRowTally tally;
  EXPECT_TRUE(tally.CountDue());
  tally.Counted(kCheckRowsLimit - 2);
  EXPECT_FALSE(tally.CountDue());  // limit - 1
  EXPECT_FALSE(tally.CountDue());  // the limit itself is allowed
  EXPECT_TRUE(tally.CountDue());
  EXPECT_TRUE(tally.CountDue());       // until counted
  tally.Counted(kCheckRowsLimit + 1);  // past it: the rows are deleted, the size forgotten
  EXPECT_TRUE(tally.CountDue());
  tally.Counted(kCheckRowsKept);
  EXPECT_FALSE(tally.CountDue());
}

class LotteryDrawTest : public testing::ReceiptEnvTest {
 protected:
  void SetUp() override {
    ReceiptEnvTest::SetUp();
    config_->GetConfig().With(
        [&](Config& c) { c.LastSentDate = JsonDate::FromTimePoint(clock_.Now()); });
    pool_ = std::make_unique<LotteryPool>(*config_, clock_, random_);
  }

  CheckRowTally check_rows_;

  LotteryDraw Draw(std::string_view receipt_id) {
    auto draw = DrawLottery(*pool_, clock_, receipt_id);
    EXPECT_TRUE(draw) << draw.error().message;
    return draw.value_or(LotteryDraw{});
  }

  // Stores the check row as the receipt's transaction does, then keeps the table small.
  Status Store(const db::CheckReceiptEntity& row) {
    Status stored = Db()->Transaction([&](db::Session& s) { return StoreCheckRow(s, row); });
    if (stored) TrimCheckRows(*database_, check_rows_);
    return stored;
  }

  std::vector<db::CheckReceiptEntity> Rows() {
    db::Query q;
    q.order_by = "\"check_date\" ASC";
    return *Db()->Select<db::CheckReceiptEntity>(q);
  }

  testing::FixedRandom random_;  // offsets 0: the first numbers of a range are predictable
  std::unique_ptr<LotteryPool> pool_;
};

TEST_F(LotteryDrawTest, NumberRecordedUnderItsKeyedDigest) {
  ASSERT_TRUE(pool_->AddLottery({5, "AB", 50000000, 0, 0, 0, false}));
  LotteryDraw draw = Draw("R1");
  EXPECT_EQ(draw.lottery, "AB 50000000");
  EXPECT_EQ(draw.message, "");
  ASSERT_TRUE(draw.check_row);
  EXPECT_TRUE(Rows().empty()) << "stored with the receipt, not by the draw";

  testing::LogCapture log;
  log::SetLevel(log::Level::kDebug);
  ASSERT_TRUE(Store(*draw.check_row));
  log::SetLevel(log::Level::kInfo);
  EXPECT_TRUE(log.Contains("Check receipt count: 1"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, CheckReceiptId("AB 50000000"));
  EXPECT_EQ(rows[0].ReceiptId, "R1");
  EXPECT_EQ(rows[0].LotteryID, 5);
  EXPECT_TRUE(rows[0].LotteryStatus);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(rows[0].Date),
            std::chrono::floor<std::chrono::seconds>(clock_.Now()));

  // The same number from another range (given twice) is refused as a duplicate, and the row of
  // the receipt that has it stays.
  ASSERT_TRUE(pool_->AddLottery({6, "AB", 50000000, 0, 0, 0, false}));
  config_->GetConfig().With([](Config& c) { c.Lotteries->front().Index = kLotteryModulus; });
  LotteryDraw again = Draw("R2");
  EXPECT_EQ(again.lottery, "AB 50000000");
  Status taken = Store(*again.check_row);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::kDuplicate);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReceiptId, "R1");
}

TEST_F(LotteryDrawTest, PoolRefusalIsTheMessageNotAFailure) {
  LotteryDraw empty = Draw("R1");
  EXPECT_EQ(empty.lottery, "");
  EXPECT_EQ(empty.message, kLotteryPoolEmptyMessage);
  EXPECT_FALSE(empty.check_row);

  ASSERT_TRUE(pool_->AddLottery({5, "AB", 50000000, 0, 0, 0, false}));
  clock_.Advance(72h + 1s);
  LotteryDraw expired = Draw("R2");
  EXPECT_EQ(expired.lottery, "");
  EXPECT_EQ(expired.message, kLotteryExpiredMessage);
}

// The pool's position reaches the disk with the check row, in the receipt's transaction: when
// it cannot be stored, nothing of the number is (the receipt is not issued), and the number
// stays used up all the same.
TEST_F(LotteryDrawTest, PositionIsStoredWithTheCheckRowOrNotAtAll) {
  ASSERT_TRUE(pool_->AddLottery({5, "AB", 50000000, 0, 0, 0, false}));
  auto store = [&](const LotteryDraw& draw) {
    return Db()->Transaction([&](db::Session& s) -> Status {
      if (Status checked = StoreCheckRow(s, *draw.check_row); !checked) return checked;
      return pool_->StorePosition(s);
    });
  };
  LotteryDraw lost = Draw("R1");
  ASSERT_TRUE(lost.check_row);
  ASSERT_TRUE(Db()->Exec("ALTER TABLE \"config\" RENAME TO \"config_away\""));
  Status failed = store(lost);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("config"), std::string::npos) << failed.error().message;
  ASSERT_TRUE(Db()->Exec("ALTER TABLE \"config_away\" RENAME TO \"config\""));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(pool_->CountLotteries(), kLotteryRangeSize - 1);

  LotteryDraw issued = Draw("R2");
  EXPECT_NE(issued.lottery, lost.lottery);
  ASSERT_TRUE(store(issued));
  ASSERT_EQ(Rows().size(), 1u);
  // After a restart neither number comes again: the stored position is past both.
  ConfigHolder restarted(Settings(), *rows_, *keys_);
  LotteryPool pool(restarted, clock_, random_);
  auto next = DrawLottery(pool, clock_, "R3");
  ASSERT_TRUE(next);
  EXPECT_NE(next->lottery, lost.lottery);
  EXPECT_NE(next->lottery, issued.lottery);
  EXPECT_EQ(pool.CountLotteries(), kLotteryRangeSize - 3);
}

TEST_F(LotteryDrawTest, AboveTheLimitOnlyTheNewestRowsStay) {
  ASSERT_TRUE(pool_->AddLottery({5, "AB", 50000000, 0, 0, 0, false}));
  // The rows of the last 15000 minutes, oldest first, in one statement.
  ASSERT_TRUE(
      Db()->Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
                 "INSERT INTO \"checkreceipt\" SELECT 'old' || i, 'R', 5, 1, "
                 "strftime('%Y-%m-%d %H:%M:%S+00:00', ?, (i - ?) || ' minutes') FROM n",
                 {kCheckRowsLimit, FormatDateTime(ToUtc(clock_.Now())), kCheckRowsLimit}));

  LotteryDraw draw = Draw("new");
  EXPECT_EQ(draw.lottery, "AB 50000000");
  ASSERT_TRUE(Store(*draw.check_row));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), kCheckRowsKept);
  EXPECT_EQ(rows.front().Id, "old" + std::to_string(kCheckRowsLimit - kCheckRowsKept + 1));
  EXPECT_EQ(rows.back().ReceiptId, "new");
}

TEST_F(LotteryDrawTest, EligibleReceiptGetsTheNumberOthersNothingEmptyPoolTheReason) {
  Receipt r;
  r.id = "R1";
  r.type = ReceiptType::kB2cReceipt;
  r.receipts.resize(2);
  r.receipts[0].taxType = TaxType::kNotVat;
  r.receipts[1].taxType = TaxType::kVatFree;
  std::optional<db::CheckReceiptEntity> row;

  ASSERT_TRUE(lottery(r, *pool_, clock_, row));  // the pool is empty
  EXPECT_FALSE(r.lottery);
  EXPECT_FALSE(row);
  EXPECT_EQ(r.message, kLotteryPoolEmptyMessage);

  ASSERT_TRUE(pool_->AddLottery({5, "AB", 50000000, 0, 0, 0, false}));
  Receipt b2b = r;
  b2b.type = ReceiptType::kB2bReceipt;
  ASSERT_TRUE(lottery(b2b, *pool_, clock_, row));
  EXPECT_FALSE(b2b.lottery);
  EXPECT_FALSE(row);

  r.message.reset();
  ASSERT_TRUE(lottery(r, *pool_, clock_, row));
  EXPECT_EQ(r.lottery, "AB 50000000");
  EXPECT_FALSE(r.message);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ReceiptId, "R1");
}

}  // namespace
}  // namespace kvitra::receipt
