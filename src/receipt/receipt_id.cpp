#include "receipt/receipt_id.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "core/log.h"

namespace kvitra::receipt {

std::string convertMerchantTIN(std::string_view tin, int branchNo) {
  if (tin.size() == 14) return fmt::format("0{}", tin);
  if (tin.size() == 12) return fmt::format("{}{:03d}", tin, branchNo);
  return fmt::format("0{}{:03d}", tin, branchNo);
}

int64_t DayNumber(const CivilTime& local) {
  using namespace std::chrono;
  const year y{local.year};
  const sys_days date{y / month(local.month) / day(local.day)};
  const sys_days first{y / January / 1};
  const int64_t day_of_year = (date - first).count() + 1;
  return int64_t{local.year} * 365 + day_of_year - 729999;
}

Result<int> ReadBranchNo(std::string_view text) {
  // One sign at most; from_chars itself only knows '-'.
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-'))
    return Fail(std::string(kBranchNoNotNumeric));
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return Fail(std::string(kBranchNoNotNumeric));
  if (value < 0 || value > 999) return Fail(std::string(kBranchNoOutOfRange));
  return static_cast<int>(value);
}

ReceiptIds::ReceiptIds(db::Sequences& sequences, ConfigHolder& config, const Clock& clock,
                       size_t recentCapacity)
    : sequences_(sequences), config_(config), clock_(clock), capacity_(recentCapacity) {
  // Reserved once, so the strings never move and the set's views stay valid.
  recent_.reserve(capacity_);
  recent_set_.reserve(capacity_);
}

Result<std::string> ReceiptIds::generateReceiptId(std::string_view prefix) {
  // Read before the receipt id lock: the first read of the record takes the storage locks.
  const std::string pos_no = config_.GetConfig().With([](const Config& c) { return c.PosNo; });
  MutexLock lock(receipt_id_mu_);
  std::string id;
  for (;;) {
    const int64_t day = DayNumber(ToLocal(clock_.Now()));
    auto value = sequences_.NextSeqWithMax(prefix, 0, kMaxRunningNumber);
    log::Debug("Seq: {}, Err: {}", value ? *value : 0,
               value ? std::string_view("<nil>") : std::string_view(value.error().message));
    if (!value) return Fail(value.error());
    const std::string bill_no_of_day = fmt::format("{:05d}{:05d}", day, *value);
    log::Debug("Generated billNoOfDay: {}", bill_no_of_day);
    id.clear();
    id.append(prefix).append(bill_no_of_day).append(pos_no);
    if (!recent_set_.contains(id)) break;
  }
  RememberLocked(id);
  return id;
}

void ReceiptIds::RememberLocked(std::string_view id) {
  if (capacity_ == 0) return;
  if (recent_.size() < capacity_) {
    recent_.emplace_back(id);
    recent_set_.insert(recent_.back());
    return;
  }
  std::string& oldest = recent_[next_];
  recent_set_.erase(oldest);
  oldest.assign(id);
  recent_set_.insert(oldest);
  next_ = (next_ + 1) % capacity_;
}

Status createReceiptId(Receipt& receipt, ReceiptIds& ids) {
  auto branch = ReadBranchNo(receipt.branchNo);
  if (!branch) return Fail(branch.error());
  if (receipt.id.empty()) {
    auto id = ids.generateReceiptId(convertMerchantTIN(receipt.merchantTin, *branch));
    if (!id) return Fail(id.error());
    receipt.id = std::move(*id);
  }
  for (SubReceipt& sub : receipt.receipts) {
    if (!sub.id.empty()) continue;
    auto id = ids.generateReceiptId(convertMerchantTIN(sub.merchantTin, *branch));
    if (!id) return Fail(id.error());
    sub.id = std::move(*id);
  }
  return {};
}

}  // namespace kvitra::receipt
