/*
 * Gives a receipt its lottery number and keeps the table of check rows within bounds. lottery()
 * tests whether the receipt may have a number, and DrawLottery takes one from the pool and builds
 * its check row without touching the database. The row goes in through StoreCheckRow within the
 * receipt's transaction, and TrimCheckRows follows once that is stored. Callers of TrimCheckRows
 * share a CheckRowTally, whose atomic counter spares most of them a count of the table.
 */
#include "receipt/lottery_draw.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "crypto/digest.h"
#include "db/entities.h"

namespace kvitra::receipt {
namespace {

// Chosen once; changing it would make every stored check row key unreachable.
constexpr char kCheckRowSuffix[10] = {'\x6b', '\x1f', '\xd2', '\x3c', '\x95',
                                      '\x0e', '\xa7', '\x48', '\xf1', '\x5a'};

// Ids per delete statement: well under every engine's parameter limit.
constexpr size_t kIdsPerDelete = 500;

}  // namespace

void TrimCheckRows(db::DatabaseHolder& databases, CheckRowTally& tally) {
  if (!tally.CountDue()) return;
  auto database = databases.GetDatabase();
  if (!database) {
    log::Error("Check receipt error: {}", database.error().message);
    return;
  }
  db::Database& db = **database;
  auto count = db.Count<db::CheckReceiptEntity>();
  if (!count) log::Error("Check receipt error: {}", count.error().message);
  const uint64_t rows = count.value_or(0);
  log::Debug("Check receipt count: {}", rows);
  // Done before the deletion: a size past the limit becomes unknown, so the next call counts again
  // whether or not the rows were deleted. A failed count leaves the tally alone and ends at the
  // test below with 0 rows.
  if (count) tally.Counted(rows);
  if (rows <= kCheckRowsLimit) return;

  db::Query oldest;
  oldest.order_by = "\"check_date\" ASC";
  // Cannot wrap below zero, since rows is above the limit here. 15001 rows give 14001 to delete,
  // in 29 statements.
  oldest.limit = rows - kCheckRowsKept;
  auto old_rows = db.Select<db::CheckReceiptEntity>(oldest);
  if (!old_rows) {
    log::Error("Check receipt error: {}", old_rows.error().message);
    return;
  }
  // One transaction rather than a commit per row: thousands of disk flushes would hold up the
  // receipt that happens to cross the limit.
  auto deleted = db.Transaction([&](db::Session& s) -> Status {
    for (size_t from = 0; from < old_rows->size(); from += kIdsPerDelete) {
      const size_t n = std::min(kIdsPerDelete, old_rows->size() - from);
      std::vector<db::Value> ids;
      for (size_t i = from; i < from + n; ++i) ids.emplace_back((*old_rows)[i].Id);
      if (auto r = s.Delete<db::CheckReceiptEntity>(db::InList("\"id\"", std::move(ids))); !r)
        return Fail(r.error());
    }
    return {};
  });
  if (!deleted) log::Error("Check receipt error: {}", deleted.error().message);
}

bool CheckRowTally::CountDue() {
  int64_t rows = rows_.load(std::memory_order_relaxed);
  // A failed exchange reloads `rows`, so the range is tested again before the next try. From 14999
  // one caller moves the tally to 15000 and gets false; the next gets true.
  while (rows >= 0 && rows < static_cast<int64_t>(kCheckRowsLimit)) {
    if (rows_.compare_exchange_weak(rows, rows + 1, std::memory_order_relaxed)) return false;
  }
  return true;
}

void CheckRowTally::Counted(uint64_t rows) {
  rows_.store(rows > kCheckRowsLimit ? -1 : static_cast<int64_t>(rows), std::memory_order_relaxed);
}

bool LotteryEligible(std::string_view type, std::string_view inactive_id,
                     std::span<const std::string_view> tax_types, bool has_report_month) {
  // Without sub-receipts there is no tax type to find, so the receipt is not eligible.
  return type == "B2C_RECEIPT" && inactive_id.empty() && !has_report_month &&
         std::any_of(tax_types.begin(), tax_types.end(),
                     [](std::string_view t) { return t != "NOT_VAT"; });
}

std::string CheckReceiptId(std::string_view lottery) {
  std::string text;
  // The suffix is an array without a terminating zero, so its length is passed explicitly. The
  // same number always gives the same key, which is how a repeated number shows up as a duplicate
  // row.
  text.reserve(lottery.size() + sizeof kCheckRowSuffix);
  text.append(lottery).append(kCheckRowSuffix, sizeof kCheckRowSuffix);
  return HashSHA1Hex(text);
}

Result<LotteryDraw> DrawLottery(LotteryPool& pool, const Clock& clock,
                                std::string_view receipt_id) {
  auto number = pool.DrawLottery();
  if (!number) {
    if (number.error().kind == ErrorKind::kRefused)
      return LotteryDraw{.message = number.error().message};
    return Fail(number.error());
  }
  // The key must be made before the number is moved into the result below.
  db::CheckReceiptEntity row{.Id = CheckReceiptId(number->Number),
                             .ReceiptId = std::string(receipt_id),
                             .LotteryID = number->Id,
                             .LotteryStatus = true,
                             .Date = clock.Now()};
  return LotteryDraw{.lottery = std::move(number->Number), .check_row = std::move(row)};
}

Status StoreCheckRow(db::Session& s, const db::CheckReceiptEntity& row) {
  db::CheckReceiptEntity copy = row;
  return s.Insert(copy);
}

Status lottery(Receipt& receipt, LotteryPool& pool, const Clock& clock,
               std::optional<db::CheckReceiptEntity>& check_row) {
  // Both are cleared before the eligibility test, so a receipt that gets no number keeps none from
  // an earlier call and has no row to store.
  check_row.reset();
  receipt.lottery.reset();
  std::vector<std::string_view> tax_types;
  tax_types.reserve(receipt.receipts.size());
  for (const SubReceipt& sub : receipt.receipts) tax_types.push_back(ToString(sub.taxType));
  if (!LotteryEligible(ToString(receipt.type), receipt.inactiveId.value_or(""), tax_types,
                       receipt.reportMonth.has_value()))
    return {};
  auto draw = DrawLottery(pool, clock, receipt.id);
  if (!draw) return Fail(draw.error());
  if (draw->lottery.empty()) {
    receipt.message = std::move(draw->message);
  } else {
    receipt.lottery = std::move(draw->lottery);
    check_row = std::move(draw->check_row);
  }
  return {};
}

}  // namespace kvitra::receipt
