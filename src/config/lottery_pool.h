// The lottery pool: ranges of numbers given by the central server, handed out
// one at a time in a scrambled order, never twice, and only while receipts have
// been delivered lately.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_record.h"
#include "config/random_source.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"

namespace kvitra {

// The modulus of the scrambling: a prime that leaves 3 when divided by 4.
inline constexpr int64_t kLotteryModulus = 10007;
// Numbers in one range; positions whose value is at least this are skipped.
inline constexpr int64_t kLotteryRangeSize = 10000;
// Offsets are drawn below this bound.
inline constexpr int64_t kLotteryOffsetBound = 10005;

inline constexpr std::string_view kLotteryExpiredMessage =
    "Сугалааны дугаар үүсгэх боломжгүй. Мэдээлэл илгээснээс хойш 72 цаг "
    "өнгөрсөн байна.";
inline constexpr std::string_view kLotteryPoolEmptyMessage = "Сугалааны сан дууссан байна.";

// Without a delivery for this long, no lottery number is given.
inline constexpr std::chrono::hours kLotteryDeliveryWindow{72};
// The moment from which lottery numbers are refused, the last delivery being `last_sent`.
std::chrono::sys_seconds LotteryRefusalTime(const JsonDate& last_sent);

// The scrambled value of position i of a range: each value 0 to 10006 occurs
// exactly once over the 10007 positions.
int64_t LotteryPositionValue(const Lottery& lottery, int64_t position);

struct LotteryNumber {
  std::string Number;  // prefix, a space, at least eight digits
  int64_t Id = 0;      // the range it came from
};

class LotteryPool {
 public:
  LotteryPool(ConfigHolder& config, const Clock& clock, RandomSource& random)
      : config_(config), clock_(clock), random_(random) {}
  LotteryPool(const LotteryPool&) = delete;
  LotteryPool& operator=(const LotteryPool&) = delete;

  // Appends the range and writes the record; the range stays in memory when the
  // write fails.
  Status AddLottery(const Lottery& lottery) EXCLUDES(lottery_mu_);
  // Always "unsupported function".
  Status RemoveLottery(const Lottery& lottery) EXCLUDES(lottery_mu_);
  // Numbers left in the pool.
  int64_t CountLotteries() EXCLUDES(lottery_mu_);
  // The next number. Every position step is written before the number is handed
  // out, so a restart never repeats one. An expired window or an empty pool is
  // kRefused; a failed write is the write's error.
  Result<LotteryNumber> ChooseLottery() EXCLUDES(lottery_mu_);
  // As ChooseLottery, with the position moved in memory only: the number may leave the process
  // only once StorePosition committed (best in the commit that stores its receipt). The
  // position stays taken in memory either way, so this process never gives the number again.
  Result<LotteryNumber> DrawLottery() EXCLUDES(lottery_mu_);
  // Writes the pool's positions as they are now in the session's transaction.
  Status StorePosition(db::Session& s);

 private:
  // Position in the record's list of the range to draw from; drops exhausted
  // ranges and activates the first range when none is active.
  std::optional<size_t> getActiveLottery() REQUIRES(lottery_mu_);

  ConfigHolder& config_;
  const Clock& clock_;
  RandomSource& random_;
  Mutex lottery_mu_;  // the lottery lock
};

}  // namespace kvitra
