// Receipt ids: the prefix, the day number, the branch number, running numbers per prefix and
// day, the recent ids that skip a repeat after midnight.
#include "receipt/receipt_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/log_setup.h"
#include "receipt/receipt_env.h"
#include "support/log_capture.h"

namespace kvitra::receipt {
namespace {

using testing::NoonUtc;

// The three regular lengths all lead to 15 characters: 1+11+3, 12+3 and 1+14. Other lengths are
// not padded to that, so "1234567" gives only 11. The branch is always written with three digits,
// 0 as "000".
TEST(ConvertMerchantTIN, PrefixByTinLength) {
  struct Case {
    std::string tin;
    int branch;
    std::string prefix;
  } cases[] = {
      {"12345678901", 7, "012345678901007"},     // 11: "0", TIN, branch
      {"123456789012", 7, "123456789012007"},    // 12: TIN, branch
      {"12345678901234", 7, "012345678901234"},  // 14: "0", TIN; no branch
      {"1234567", 999, "01234567999"},           // any other length as 11
      {"12345678901", 0, "012345678901000"},
  };
  for (const auto& c : cases) EXPECT_EQ(convertMerchantTIN(c.tin, c.branch), c.prefix) << c.tin;
}

// The expected values fit 365 for each year since 2000, plus the day of the year, plus 1. For 14
// December 2026 that is 9490 + 348 + 1 = 9839.
TEST(DayNumber, CountsNoLeapDays) {
  auto day = [](int y, int m, int d) {
    return DayNumber(CivilTime{.year = y, .month = m, .day = d});
  };
  EXPECT_EQ(day(2026, 12, 14), 9839);
  // 29 February still has a number of its own within its year: 8760 + 60 + 1.
  EXPECT_EQ(day(2024, 2, 29), 8821);
  // The last day of a leap year and the first of the next share a number.
  EXPECT_EQ(day(2024, 12, 31), 9127);
  // 2024 ends at 8760 + 366 + 1 and 2025 starts at 9125 + 1 + 1, both 9127. After a year of 365
  // days the numbers run on without a repeat, as the next check shows.
  EXPECT_EQ(day(2025, 1, 1), 9127);
  EXPECT_EQ(day(2025, 12, 31), day(2026, 1, 1) - 1);
}

// One sign is allowed, and "-0" counts as 0. A readable number outside the range and an unreadable
// text give different messages.
TEST(ReadBranchNo, SignedDecimalFrom0To999) {
  for (auto [text, value] :
       {std::pair{"7", 7}, {"007", 7}, {"+7", 7}, {"0", 0}, {"-0", 0}, {"999", 999}}) {
    auto r = ReadBranchNo(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, value) << text;
  }
  for (const char* text : {"1000", "-1", "-999"}) {
    auto r = ReadBranchNo(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, kBranchNoOutOfRange) << text;
  }
  // The last text has twenty digits, too many for a 64-bit integer, and is reported as not numeric
  // and not as out of range.
  for (const char* text :
       {"", "a", "7a", " 7", "7 ", "+", "-", "+-1", "++1", "1.0", "0x1", "99999999999999999999"}) {
    auto r = ReadBranchNo(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, kBranchNoNotNumeric) << text;
  }
}

// The id with the test terminal's number.
std::string IdOf(std::string_view prefix, std::string_view day_and_running_number) {
  // The middle part is five digits of day number and five of running number; the end is the
  // terminal number set in the fixture. A 15-character prefix thus gives 33 characters, the length
  // the QR packing accepts.
  return std::string(prefix) + std::string(day_and_running_number) + "10000123";
}

class ReceiptIdsTest : public testing::ReceiptEnvTest {
 protected:
  // A failed draw is recorded but does not stop the test; the empty string returned then fails the
  // caller's comparison too.
  std::string Next(std::string_view prefix) {
    auto id = ids_->generateReceiptId(prefix);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }

  void SetUp() override {
    // Has to run first, because it creates the counters and the configuration that ids_ is built
    // on.
    ReceiptEnvTest::SetUp();
    ids_ = std::make_unique<ReceiptIds>(*sequences_, *config_, clock_);
  }
  std::unique_ptr<ReceiptIds> ids_;
};

TEST_F(ReceiptIdsTest, RunningNumbersPerPrefixAndDayWithTheTerminalNumber) {
  testing::LogCapture log;
  log::SetLevel(log::Level::kDebug);
  EXPECT_EQ(Next("012345678901007"), IdOf("012345678901007", "0983900000"));
  EXPECT_EQ(Next("012345678901007"), IdOf("012345678901007", "0983900001"));
  EXPECT_EQ(Next("123456789012000"), IdOf("123456789012000", "0983900000"));
  log::SetLevel(log::Level::kInfo);
  // Sequence 1 belongs to the second draw, as the numbers start at 0.
  EXPECT_TRUE(log.Contains("Seq: 1, Err: <nil>"));
  EXPECT_TRUE(log.Contains("Generated billNoOfDay: 0983900001"));

  // The new day changes the day number to 09840, and the running number of the same prefix starts
  // again at 0.
  clock_.Set(NoonUtc(2026, 12, 15));
  EXPECT_EQ(Next("012345678901007"), IdOf("012345678901007", "0984000000"));
}

TEST_F(ReceiptIdsTest, RepeatAfterMidnightSkippedWhileRecentOldestForgotten) {
  // 1 January has the same day number as 31 December and starts the counters again at 0.
  auto draw_on_31_december_then_turn_the_year = [&](std::string_view prefixes) {
    clock_.Set(NoonUtc(2024, 12, 31));
    // Uses whichever ids_ is current at the time of the call, so each half of the test draws with
    // its own memory of recent ids.
    for (char prefix : prefixes) Next(std::string(1, prefix));
    clock_.Set(NoonUtc(2025, 1, 1));
  };

  // Room for three: P0, P1 and Q0 are recent.
  ids_ = std::make_unique<ReceiptIds>(*sequences_, *config_, clock_, 3);
  // After the turn of the year the counter of P offers 0 and 1 again. Both would give ids already
  // issued under day 09127, so they are skipped and 2 is used. Q has one such id and goes on with
  // 1.
  draw_on_31_december_then_turn_the_year("PPQ");
  EXPECT_EQ(Next("P"), IdOf("P", "0912700002"));
  EXPECT_EQ(Next("Q"), IdOf("Q", "0912700001"));

  // Room for two: of R0, R1, R2 the oldest is forgotten and may come again.
  ids_ = std::make_unique<ReceiptIds>(*sequences_, *config_, clock_, 2);
  // A new prefix keeps the counters of the first half out of it. Only R1 and R2 are still
  // remembered, so 0 is accepted at once although it repeats an id of the day before.
  draw_on_31_december_then_turn_the_year("RRR");
  EXPECT_EQ(Next("R"), IdOf("R", "0912700000"));
}

TEST_F(ReceiptIdsTest, ExhaustedCounterFailsTheId) {
  auto db = Db();
  // The far refresh time keeps the counter from being reset on the test's day, so the draw meets
  // the value just past the limit.
  db::SequenceEntity row{"P", kMaxRunningNumber + 1, 4102444800};  // refresh in 2100
  ASSERT_TRUE(db->Insert(row));
  auto id = ids_->generateReceiptId("P");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, db::kSequenceOutOfRange);
  // One exhausted prefix does not hold up the others.
  EXPECT_EQ(Next("Q"), IdOf("Q", "0983900000"));
}

TEST_F(ReceiptIdsTest, ConcurrentDrawsNeverRepeat) {
  constexpr int k_threads = 4, k_each = 10;
  std::vector<std::vector<std::string>> drawn(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_each; ++i) drawn[t].push_back(Next(t % 2 ? "A" : "B"));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{k_threads * k_each});
  EXPECT_TRUE(all.contains(IdOf("A", "0983900019")));
  EXPECT_TRUE(all.contains(IdOf("B", "0983900019")));
}

TEST_F(ReceiptIdsTest, DocumentIdsDrawnOnlyWherePostedEmpty) {
  Receipt r;
  r.branchNo = "007";
  r.merchantTin = "12345678901";
  r.receipts.resize(4);
  r.receipts[0].merchantTin = "12345678901";
  r.receipts[1].merchantTin = "123456789012";  // a tenant
  r.receipts[2].merchantTin = "12345678901";
  r.receipts[3].merchantTin = "12345678901";
  r.receipts[3].id = "posted";
  // The outer receipt draws first, then the inner ones in their order. All take the outer branch
  // number, and those with the same merchant share one counter: 0 for the outer, then 1 and 2. The
  // tenant has another prefix and starts at 0, and the posted id uses up no number.
  ASSERT_TRUE(createReceiptId(r, *ids_));
  EXPECT_EQ(r.id, IdOf("012345678901007", "0983900000"));
  EXPECT_EQ(r.receipts[0].id, IdOf("012345678901007", "0983900001"));
  EXPECT_EQ(r.receipts[1].id, IdOf("123456789012007", "0983900000"));
  EXPECT_EQ(r.receipts[2].id, IdOf("012345678901007", "0983900002"));
  EXPECT_EQ(r.receipts[3].id, "posted");

  // Kept as posted: the next number of the prefix is still 3.
  Receipt posted = r;
  ASSERT_TRUE(createReceiptId(posted, *ids_));
  EXPECT_EQ(posted.id, r.id);
  EXPECT_EQ(Next("012345678901007"), IdOf("012345678901007", "0983900003"));
}

TEST_F(ReceiptIdsTest, BadBranchNumberFailsBeforeAnyNumberIsDrawn) {
  for (auto [branch, message] :
       {std::pair{"1000", kBranchNoOutOfRange}, {"x", kBranchNoNotNumeric}}) {
    Receipt r;
    r.branchNo = branch;
    r.merchantTin = "12345678901";
    auto s = createReceiptId(r, *ids_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, message);
    EXPECT_EQ(r.id, "");
  }
  // Had a bad branch been read as 0 and a number drawn for it, this prefix would no longer start
  // at 0.
  EXPECT_EQ(Next("012345678901000"), IdOf("012345678901000", "0983900000"));
}

}  // namespace
}  // namespace kvitra::receipt
