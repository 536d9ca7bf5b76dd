// The lottery pool: scrambled order, no repeats across restarts, counting, the
// delivery window.
#include "config/lottery_pool.h"

#include <gtest/gtest.h>

#include <set>

#include "config/keyed_rows.h"
#include "support/fixed_random.h"
#include "support/manual_clock.h"

namespace kvitra {
namespace {

using namespace std::chrono_literals;

using testing::FixedRandom;

class LotteryPoolTest : public testing::KeyedRowsTest {
 protected:
  void SetUp() override {
    KeyedRowsTest::SetUp();
    Restart();
  }

  // A new process over the same stored rows.
  void Restart() {
    pool_.reset();
    holder_ = std::make_unique<ConfigHolder>(Settings(), rows_, *keys_);
    holder_->GetConfig().With([&](Config& c) {
      if (c.LastSentDate.IsZero()) c.LastSentDate = JsonDate::FromTimePoint(clock_.Now());
    });
    pool_ = std::make_unique<LotteryPool>(*holder_, clock_, random_);
  }

  // Reads through a fresh holder, so it shows what was saved and not what the pool's holder has in
  // memory.
  Config Stored() {
    ConfigHolder fresh(Settings(), rows_, *keys_);
    return fresh.GetConfig().Get();
  }

  testing::ManualClock clock_;
  // Consumed two per range as it becomes active: 1234 and 8765 for the first, 17 and 4000 for the
  // second.
  FixedRandom random_{{1234, 8765, 17, 4000}};
  std::unique_ptr<ConfigHolder> holder_;
  std::unique_ptr<LotteryPool> pool_;
};

TEST(LotteryPosition, EveryValueOnceOverTheModulus) {
  // The pool draws its offsets below 10005, so the last pair is the largest it can get.
  for (auto [start, change] : {std::pair{0, 0}, {1, 9999}, {5003, 5004}, {10004, 10004}}) {
    Lottery l{1, "AA", 0, 0, start, change, true};
    std::set<int64_t> seen;
    for (int64_t i = 0; i < kLotteryModulus; ++i) {
      int64_t y = LotteryPositionValue(l, i);
      ASSERT_GE(y, 0);
      ASSERT_LT(y, kLotteryModulus);
      seen.insert(y);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kLotteryModulus)) << start << "," << change;
  }
}

TEST_F(LotteryPoolTest, WholeRangeOnceAcrossARestartThenTheNextRange) {
  ASSERT_TRUE(pool_->AddLottery({5, "AA", 50000000, 0, 0, 0, false}));
  ASSERT_TRUE(pool_->AddLottery({6, "BB", 70000000, 0, 0, 0, false}));
  EXPECT_EQ(pool_->CountLotteries(), 20000);
  ASSERT_EQ(Stored().Lotteries->size(), 2u);

  std::set<std::string> numbers;
  for (int i = 0; i < 10000; ++i) {
    if (i == 4321) {
      // Happens with 4321 numbers used, leaving 15679. The random source is kept, so drawing
      // offsets again would show up as extra bounds below.
      Restart();
      EXPECT_EQ(pool_->CountLotteries(), 20000 - i);
    }
    auto n = pool_->ChooseLottery();
    ASSERT_TRUE(n) << i << ": " << n.error().message;
    ASSERT_EQ(n->Id, 5);
    ASSERT_TRUE(numbers.insert(n->Number).second) << "repeated " << n->Number;
  }
  // The numbers have equal length, so the set's text order is numeric order. With 10000 distinct
  // entries, these two ends prove that the whole block was used.
  EXPECT_EQ(*numbers.begin(), "AA 50000000");
  EXPECT_EQ(*numbers.rbegin(), "AA 50009999");
  EXPECT_EQ(pool_->CountLotteries(), 10000);
  // Offsets were drawn once, below 10005, when the range became active.
  EXPECT_EQ(random_.bounds, (std::vector<int64_t>{10005, 10005}));

  auto next = pool_->ChooseLottery();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Id, 6);
  EXPECT_EQ(next->Number, "BB 70004289");  // offsets 17 and 4000: 17 * 17 + 4000
  Config stored = Stored();
  ASSERT_EQ(stored.Lotteries->size(), 1u);  // the spent range is gone
  EXPECT_TRUE(stored.Lotteries->front().Active);
  EXPECT_EQ(stored.Lotteries->front().StartValue, 17);
  EXPECT_EQ(stored.Lotteries->front().ChangeValue, 4000);
}

TEST_F(LotteryPoolTest, NumberText) {
  struct Case {
    int64_t start;
    int64_t change;
    std::string want;
  };
  for (const Case& c : {Case{0, 5, "P 00000005"}, Case{123456789, 0, "P 123456789"}}) {
    Restart();
    holder_->GetConfig().With([](Config& cfg) { cfg.Lotteries.reset(); });
    random_ = FixedRandom({0, c.change});
    ASSERT_TRUE(pool_->AddLottery({9, "P", c.start, 0, 0, 0, false}));
    auto n = pool_->ChooseLottery();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Number, c.want);
    EXPECT_EQ(n->Id, 9);
  }
}

TEST_F(LotteryPoolTest, DeliveryWindow) {
  ASSERT_TRUE(pool_->AddLottery({5, "AA", 0, 0, 0, 0, false}));
  const TimePoint sent = clock_.Now();
  struct Case {
    std::optional<std::chrono::seconds> since;  // none: never sent
    bool allowed;
  };
  for (const Case& c :
       {Case{std::nullopt, false}, Case{72h, true}, Case{72h + 1s, false}, Case{1h, true}}) {
    holder_->GetConfig().With([&](Config& cfg) {
      cfg.LastSentDate = c.since ? JsonDate::FromTimePoint(sent) : JsonDate();
    });
    clock_.Set(sent + c.since.value_or(0s));
    auto n = pool_->ChooseLottery();
    EXPECT_EQ(n.has_value(), c.allowed) << (c.since ? c.since->count() : -1);
    if (!c.allowed) {
      EXPECT_EQ(n.error().message,
                "Сугалааны дугаар үүсгэх боломжгүй. "
                "Мэдээлэл илгээснээс хойш 72 цаг өнгөрсөн "
                "байна.");
    }
  }
}

TEST_F(LotteryPoolTest, EmptyPoolUnsupportedRemovalAndFailedWrite) {
  auto none = pool_->ChooseLottery();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Сугалааны сан дууссан байна.");
  EXPECT_EQ(pool_->CountLotteries(), 0);
  Lottery l{5, "AA", 0, 0, 0, 0, false};
  EXPECT_EQ(pool_->RemoveLottery(l).error().message, "unsupported function");

  ASSERT_TRUE(pool_->AddLottery(l));
  ASSERT_TRUE(pool_->ChooseLottery());
  rows_.FailSave("disk full");
  auto failed = pool_->ChooseLottery();
  ASSERT_FALSE(failed);
  // The successful draw moved the index to 1 and the failed one to 2, so a number that may have
  // been lost is never handed out later.
  EXPECT_EQ(failed.error().message, "disk full");
  // The position is spent all the same.
  EXPECT_EQ(holder_->GetConfig().Get().Lotteries->front().Index, 2);
  // AddLottery keeps the range in memory when the write fails.
  EXPECT_FALSE(pool_->AddLottery(l));
  // The same range is added twice and both entries stay, as ids are not checked for duplicates.
  EXPECT_EQ(holder_->GetConfig().Get().Lotteries->size(), 2u);
}

}  // namespace
}  // namespace kvitra
