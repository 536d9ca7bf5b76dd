// The lottery number of a consumer receipt: drawn from the terminal's pool, recorded as a check
// row keyed by a digest of the number, the check table kept small.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/lottery_pool.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"
#include "document/receipt.h"

namespace kvitra::receipt {

// Above this many check rows the oldest are deleted down to the newest kCheckRowsKept.
inline constexpr uint64_t kCheckRowsLimit = 15000;
inline constexpr uint64_t kCheckRowsKept = 1000;

// The check table's size as last counted plus the rows stored since, so that a draw counts the
// table only when it may have passed the limit: a count reads the whole table, up to 15000 rows
// per receipt. Rows stored by concurrent draws while a count runs may be missed; the size then
// reaches the limit a few rows late and the count due there corrects it.
class CheckRowTally {
 public:
  // After a row is stored: true when the table must be counted (its size is unknown, or it may
  // be past the limit); otherwise the row is added to the size known.
  bool CountDue();
  // The table's size as counted; a size past the limit is forgotten, for the rows are deleted.
  void Counted(uint64_t rows);

 private:
  std::atomic<int64_t> rows_{-1};  // -1: not known
};

// Only a consumer receipt that replaces no earlier one, has a sub-receipt of a tax type other
// than NOT_VAT and reports no month gets a number.
bool LotteryEligible(std::string_view type, std::string_view inactive_id,
                     std::span<const std::string_view> tax_types, bool has_report_month);

// The check row's key: SHA-1 hex of the lottery text followed by a fixed suffix, so the key does
// not show the number. The suffix never changes for the life of a database.
std::string CheckReceiptId(std::string_view lottery);

struct LotteryDraw {
  std::string lottery{};  // prefix, a space, eight digits; empty when none was drawn
  std::string message{};  // why none was drawn: the pool's reason, for the receipt's message
  // The number's check row, stored in the transaction that stores the receipt.
  std::optional<db::CheckReceiptEntity> check_row{};
};

// Draws a number for the receipt and makes its check row. An empty or expired pool is no
// failure (the reason comes back in `message`). The pool's position moves in memory only: the
// receipt's transaction stores it (LotteryPool::StorePosition) with the check row.
Result<LotteryDraw> DrawLottery(LotteryPool& pool, const Clock& clock, std::string_view receipt_id);

// Stores the check row in the receipt's transaction, so a receipt that is not stored leaves no
// row. kDuplicate when the number is on a stored row already: the receipt must draw another.
Status StoreCheckRow(db::Session& s, const db::CheckReceiptEntity& row);

// After a receipt with a check row was stored: deletes the oldest rows once the table is past
// its limit. Failures are only logged: the number stays good.
void TrimCheckRows(db::DatabaseHolder& databases, CheckRowTally& tally);

// Gives an eligible receipt its number and `check_row` the row to store with it; the pool's
// refusal becomes the receipt's message and the receipt goes on without a number.
Status lottery(Receipt& receipt, LotteryPool& pool, const Clock& clock,
               std::optional<db::CheckReceiptEntity>& check_row);

}  // namespace kvitra::receipt
