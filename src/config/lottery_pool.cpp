/*
 * Hands out lottery numbers from the ranges in the configuration record. DrawLottery finds the
 * active range, moves its position forward in memory and skips positions whose value lies outside
 * the range. The new position must then be stored, by ChooseLottery itself or by StorePosition in
 * the caller's transaction. The lottery lock is held for a whole draw, while the contents lock is
 * taken briefly for each step.
 */
#include "config/lottery_pool.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "core/log.h"

namespace kvitra {
namespace {

// Draws made after this much silence would not reach the central server in
// time.
bool DeliveryWindowPassed(const JsonDate& last_sent, TimePoint now, std::string* expiry_text) {
  const std::chrono::sys_seconds expiry = LotteryRefusalTime(last_sent);
  *expiry_text = FormatRfc3339(UtcFromSysSeconds(expiry));
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  // The exact moment of expiry still passes: with expiry at second 100, 100.0 is accepted and
  // 100.5 refused.
  return now_seconds > expiry || (now_seconds == expiry && now > now_seconds);
}

}  // namespace

std::chrono::sys_seconds LotteryRefusalTime(const JsonDate& last_sent) {
  return last_sent.Seconds() + kLotteryDeliveryWindow;
}

int64_t LotteryPositionValue(const Lottery& lottery, int64_t position) {
  constexpr int64_t p = kLotteryModulus;
  // Squaring and mirroring the upper half scatters the positions. With p = 7 and both offsets 0,
  // positions 0 to 6 give 0, 1, 4, 2, 5, 3, 6, with no repeat. That needs a prime p leaving
  // remainder 3 when divided by 4, and x * x must fit in int64_t.
  const int64_t x = (position + lottery.StartValue) % p;
  const int64_t s = (x * x) % p;
  const int64_t r = x <= p / 2 ? s : p - s;
  return (r + lottery.ChangeValue) % p;
}

Status LotteryPool::AddLottery(const Lottery& lottery) {
  MutexLock lock(lottery_mu_);
  ConfigRecord& record = config_.GetConfig();
  record.With([&](Config& c) {
    if (!c.Lotteries) c.Lotteries.emplace();
    c.Lotteries->push_back(lottery);
  });
  return record.Write();
}

Status LotteryPool::RemoveLottery(const Lottery&) {
  MutexLock lock(lottery_mu_);
  return Fail("unsupported function");
}

int64_t LotteryPool::CountLotteries() {
  MutexLock lock(lottery_mu_);
  return config_.GetConfig().With([](const Config& c) {
    int64_t left = 0;
    if (!c.Lotteries) return left;
    for (const Lottery& l : *c.Lotteries) {
      // An unused range counts in full without the walk below, which visits each remaining
      // position under the contents lock.
      if (l.Index == 0) {
        left += kLotteryRangeSize;
        continue;
      }
      for (int64_t i = l.Index; i < kLotteryModulus; ++i)
        if (LotteryPositionValue(l, i) < kLotteryRangeSize) ++left;
    }
    return left;
  });
}

std::optional<size_t> LotteryPool::getActiveLottery() {
  ConfigRecord& record = config_.GetConfig();
  std::optional<size_t> found;
  bool activated = false;
  record.With([&](Config& c) {
    if (!c.Lotteries || c.Lotteries->empty()) return;
    std::vector<Lottery>& list = *c.Lotteries;
    // The index stays put after an erase, because the next entry moves into that place.
    for (size_t i = 0; i < list.size();) {
      if (!list[i].Active) {
        ++i;
        continue;
      }
      if (list[i].Index < kLotteryModulus) {
        found = i;
        return;
      }
      // Exhausted: dropped here, gone from storage with the next write.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (list.empty()) return;
    list[0].Active = true;
    // The offsets are chosen once, at activation. Changing them after draws began could bring back
    // values already given out.
    list[0].StartValue = random_.Intn(kLotteryOffsetBound);
    list[0].ChangeValue = random_.Intn(kLotteryOffsetBound);
    found = 0;
    activated = true;
  });
  // Written outside With(), since Write takes the contents lock itself. If it fails, the range
  // stays active in memory and the next successful write stores it.
  if (activated) record.Write().IgnoreError();
  return found;
}

Result<LotteryNumber> LotteryPool::ChooseLottery() {
  auto number = DrawLottery();
  if (!number) return number;
  // A failed write is a failure, never "no number": the number is used up either way.
  if (auto written = config_.GetConfig().Write(); !written) return Fail(written.error());
  return number;
}

Status LotteryPool::StorePosition(db::Session& s) { return config_.GetConfig().WriteIn(s); }

Result<LotteryNumber> LotteryPool::DrawLottery() {
  MutexLock lock(lottery_mu_);
  ConfigRecord& record = config_.GetConfig();
  const JsonDate last_sent = record.With([](const Config& c) { return c.LastSentDate; });
  std::string expiry;
  const bool expired = DeliveryWindowPassed(last_sent, clock_.Now(), &expiry);
  log::Debug("Exp Date: {}", expiry);
  if (expired) return Fail(std::string(kLotteryExpiredMessage), ErrorKind::kRefused);

  for (;;) {
    std::optional<size_t> active = getActiveLottery();
    if (!active) return Fail(std::string(kLotteryPoolEmptyMessage), ErrorKind::kRefused);
    for (;;) {
      std::optional<Lottery> drawn;
      int64_t value = 0;
      // Value and increment belong to one locked step, so a position is used once.
      record.With([&](Config& c) {
        Lottery& l = (*c.Lotteries)[*active];
        if (l.Index >= kLotteryModulus) return;
        value = LotteryPositionValue(l, l.Index);
        ++l.Index;
        drawn = l;
      });
      if (!drawn) break;  // exhausted: the next range
      log::Debug("lottery.Index={}", drawn->Index);
      if (value < kLotteryRangeSize) {
        // Prefix "AB", start index 1000 and value 42 give "AB 00001042".
        return LotteryNumber{fmt::format("{} {:08d}", drawn->Prefix, value + drawn->StartIndex),
                             drawn->Id};
      }
      log::Debug("lotteryId={}", value);
    }
  }
}

}  // namespace kvitra
