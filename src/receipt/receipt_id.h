// Ids of receipts and sub-receipts: the issuer's prefix, the day number, the day's running
// number of that prefix and the terminal number, without separators.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config_record.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "db/sequence.h"
#include "document/receipt.h"

namespace kvitra::receipt {

inline constexpr std::string_view kBranchNoNotNumeric =
    "receipt.branchNo field's value must be numeric";
inline constexpr std::string_view kBranchNoOutOfRange =
    "receipt.branchNo field's value must be between 0 and 999";

// The running numbers of one prefix in one day: 0 to this.
inline constexpr uint64_t kMaxRunningNumber = 99999;
// Ids remembered to skip a repeat after the running numbers start again at midnight.
inline constexpr size_t kRecentIdCapacity = 1000;

// The id prefix: 15 characters for TINs of 11, 12 or 14 characters. A 14-character TIN leaves
// the branch out; a 12-character one is followed by the branch as three digits; any other is
// put between "0" and the three branch digits.
std::string convertMerchantTIN(std::string_view tin, int branch_no);

// year * 365 + day of the year - 729999: leap days are not counted, so the last day of a leap
// year and the first day of the next share a number.
int64_t DayNumber(const CivilTime& local);

// branch_no as posted: an optional sign and decimal digits, 0 to 999.
Result<int> ReadBranchNo(std::string_view text);

// Draws new ids. One per process (in the shared state): the receipt id lock serialises the
// drawing, the repeat test and the list of recent ids, and is held while the counter (with the
// sequence lock) is asked.
class ReceiptIds {
 public:
  ReceiptIds(db::Sequences& sequences, ConfigHolder& config, const Clock& clock,
             size_t recent_capacity = kRecentIdCapacity);
  ReceiptIds(const ReceiptIds&) = delete;
  ReceiptIds& operator=(const ReceiptIds&) = delete;

  // prefix + day number and running number ("%05d%05d") + the configured terminal number. An
  // id among the recent ones is skipped by drawing the next number. Its counter is stored
  // before the id is given.
  Result<std::string> generateReceiptId(std::string_view prefix) EXCLUDES(receipt_id_mu_);
  // One id per prefix, in order, as generateReceiptId would give one after another, drawn in
  // memory only: the caller stores the prefixes' counters (StoreCounters) before an id leaves
  // the process, best in the commit that stores the receipt.
  Result<std::vector<std::string>> GenerateReceiptIds(std::span<const std::string> prefixes)
      EXCLUDES(receipt_id_mu_);
  // The counters of these prefixes as they are now, in the session's transaction, or (without
  // a session) in a commit of their own.
  Status StoreCounters(std::span<const std::string> prefixes, db::Session* session = nullptr);

 private:
  // Adds the id, dropping the oldest beyond the capacity. Receipt id lock held.
  void RememberLocked(std::string_view id) REQUIRES(receipt_id_mu_);

  db::Sequences& sequences_;
  ConfigHolder& config_;
  const Clock& clock_;
  const size_t capacity_;

  Mutex receipt_id_mu_;  // the receipt id lock
  // A ring of the recent ids, oldest at next_ once full; the set views its strings.
  std::vector<std::string> recent_ GUARDED_BY(receipt_id_mu_);
  size_t next_ GUARDED_BY(receipt_id_mu_) = 0;
  std::unordered_set<std::string_view> recent_set_ GUARDED_BY(receipt_id_mu_);
};

// Fills the ids the sales application left empty: the receipt's from its merchant's prefix,
// each sub-receipt's from its own merchant's prefix, all with the receipt's branch number. A
// posted id is kept and draws no number. Gives the prefixes whose counters must be stored
// (ReceiptIds::StoreCounters) before the ids leave the process.
Result<std::vector<std::string>> createReceiptId(Receipt& receipt, ReceiptIds& ids);

}  // namespace kvitra::receipt
