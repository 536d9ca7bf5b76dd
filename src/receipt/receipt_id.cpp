/*
 * Builds receipt ids by joining a merchant prefix, a day number, a running number and the terminal
 * number. createReceiptId gathers a prefix for each empty id, has ReceiptIds draw for them in one
 * call and writes the results back by position. Drawing happens under the receipt id lock, which
 * also guards a ring of recent ids used to skip repeats. Drawing and storing counters are separate
 * steps, and the counters must be stored before an id is given out.
 */
#include "receipt/receipt_id.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "core/log.h"

namespace kvitra::receipt {

// Branch 7 gives 12345678901 the prefix 012345678901007. The branch is padded to three digits but
// not cut, so it must be at most 999 for the length to hold.
std::string convertMerchantTIN(std::string_view tin, int branch_no) {
  if (tin.size() == 14) return fmt::format("0{}", tin);
  if (tin.size() == 12) return fmt::format("{}{:03d}", tin, branch_no);
  return fmt::format("0{}{:03d}", tin, branch_no);
}

int64_t DayNumber(const CivilTime& local) {
  using namespace std::chrono;
  const year y{local.year};
  const sys_days date{y / month(local.month) / day(local.day)};
  const sys_days first{y / January / 1};
  // January 1 counts as day 1. For 2024-12-31 this gives 738760 + 366 - 729999 = 9127, and for
  // 2025-01-01 739125 + 1 - 729999 = 9127 again.
  const int64_t day_of_year = (date - first).count() + 1;
  return int64_t{local.year} * 365 + day_of_year - 729999;
}

Result<int> ReadBranchNo(std::string_view text) {
  // One sign at most; from_chars itself only knows '-'.
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-'))
    return Refuse("BRANCH_NO_INVALID", "/branchNo", kBranchNoNotNumeric);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  // A minus sign is parsed here, so "-1" is reported as out of range and not as non-numeric.
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Trailing characters, as in "12a", leave ptr short of the end. A number too large for 64 bits
  // also lands here, as non-numeric, while "1000" reaches the range test.
  if (ec != std::errc() || ptr != end)
    return Refuse("BRANCH_NO_INVALID", "/branchNo", kBranchNoNotNumeric);
  if (value < 0 || value > 999)
    return Refuse("BRANCH_NO_OUT_OF_RANGE", "/branchNo", kBranchNoOutOfRange);
  return static_cast<int>(value);
}

ReceiptIds::ReceiptIds(db::Sequences& sequences, ConfigHolder& config, const Clock& clock,
                       size_t recent_capacity)
    : sequences_(sequences), config_(config), clock_(clock), capacity_(recent_capacity) {
  // Reserved once, so the strings never move and the set's views stay valid.
  recent_.reserve(capacity_);
  recent_set_.reserve(capacity_);
}

Result<std::string> ReceiptIds::generateReceiptId(std::string_view prefix) {
  const std::string owned(prefix);
  auto ids = GenerateReceiptIds(std::span(&owned, 1));
  if (!ids) return Fail(ids.error());
  // If storing fails the id is withheld, though it stays among the recent ones.
  if (Status stored = StoreCounters(std::span(&owned, 1)); !stored) return Fail(stored.error());
  return std::move(ids->front());
}

Status ReceiptIds::StoreCounters(std::span<const std::string> prefixes, db::Session* session) {
  const std::vector<std::string_view> counters(prefixes.begin(), prefixes.end());
  // Here the counters commit or roll back with the caller's other writes.
  if (session != nullptr) return sequences_.StoreCounters(*session, counters);
  return sequences_.StoreCountersNow(counters);
}

Result<std::vector<std::string>> ReceiptIds::GenerateReceiptIds(
    std::span<const std::string> prefixes) {
  // Read before the receipt id lock: the first read of the record takes the storage locks.
  const std::string pos_no = config_.GetConfig().With([](const Config& c) { return c.PosNo; });
  MutexLock lock(receipt_id_mu_);
  int64_t day = DayNumber(ToLocal(clock_.Now()));
  const std::vector<std::string_view> counters(prefixes.begin(), prefixes.end());
  // Values come back by position, one for each prefix; a prefix may occur several times when
  // sub-receipts share a merchant.
  auto values = sequences_.DrawSeqsWithMax(counters, 0, kMaxRunningNumber);
  if (!values) {
    log::Debug("Seq: 0, Err: {}", values.error().message);
    return Fail(values.error());
  }

  std::vector<std::string> ids;
  ids.reserve(prefixes.size());
  for (size_t i = 0; i < prefixes.size(); ++i) {
    uint64_t value = (*values)[i];
    for (;;) {
      log::Debug("Seq: {}, Err: <nil>", value);
      // Day 9127 and number 42 give "0912700042".
      const std::string bill_no_of_day = fmt::format("{:05d}{:05d}", day, value);
      log::Debug("Generated billNoOfDay: {}", bill_no_of_day);
      std::string id = prefixes[i] + bill_no_of_day + pos_no;
      if (!recent_set_.contains(id)) {
        // Remembered at once, so a repeat later in the same batch is caught too.
        RememberLocked(id);
        ids.push_back(std::move(id));
        break;
      }
      // A repeat of a recent id (the numbers started again): the next number, on its own.
      day = DayNumber(ToLocal(clock_.Now()));
      const std::string_view counter = prefixes[i];
      auto next = sequences_.DrawSeqsWithMax(std::span(&counter, 1), 0, kMaxRunningNumber);
      if (!next) {
        log::Debug("Seq: 0, Err: {}", next.error().message);
        return Fail(next.error());
      }
      value = next->front();
    }
  }
  return ids;
}

void ReceiptIds::RememberLocked(std::string_view id) {
  // A capacity of zero turns the repeat test off and keeps the ring index below from dividing by
  // zero.
  if (capacity_ == 0) return;
  if (recent_.size() < capacity_) {
    recent_.emplace_back(id);
    // The view must be of the ring's own string, because the caller moves its id away.
    recent_set_.insert(recent_.back());
    return;
  }
  std::string& oldest = recent_[next_];
  // Erased before the text is overwritten: the set's key is a view of this string, and changing it
  // in place would leave an entry under the wrong hash.
  recent_set_.erase(oldest);
  oldest.assign(id);
  recent_set_.insert(oldest);
  next_ = (next_ + 1) % capacity_;
}

Result<std::vector<std::string>> createReceiptId(Receipt& receipt, ReceiptIds& ids) {
  auto branch = ReadBranchNo(receipt.branchNo);
  if (!branch) return Fail(branch.error());
  // Every id left empty, drawn together so that their numbers take one commit.
  std::vector<std::string*> empty;
  std::vector<std::string> prefixes;
  if (receipt.id.empty()) {
    // The pointers stay valid because the list of sub-receipts is not resized before they are
    // written through.
    empty.push_back(&receipt.id);
    prefixes.push_back(convertMerchantTIN(receipt.merchantTin, *branch));
  }
  for (SubReceipt& sub : receipt.receipts) {
    if (!sub.id.empty()) continue;
    empty.push_back(&sub.id);
    prefixes.push_back(convertMerchantTIN(sub.merchantTin, *branch));
  }
  if (empty.empty()) return prefixes;
  auto drawn = ids.GenerateReceiptIds(prefixes);
  if (!drawn) return Fail(drawn.error());
  // Reached only when the whole batch was drawn, so a failed draw leaves the empty ids empty.
  for (size_t i = 0; i < empty.size(); ++i) *empty[i] = std::move((*drawn)[i]);
  return prefixes;
}

}  // namespace kvitra::receipt
