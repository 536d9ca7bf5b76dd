// The transmission state of stored receipt rows (table `receipt`) and the statements that move
// a row from one state to the next:
//
//   pending                `flag` 1 (sale) or 2 (return), `sent` false   batch-sent
//   awaiting confirmation  `flag` 1 or 2, `sent` true                   batch-sent again, checked
//   rejected               `flag` 3, `sent` true, `errorMsg` set         checked, listed,
//   resendable (gone)                 deleted once the central server confirms it
//
// Selections are read in pages ordered by `id` (keyset), so a long backlog never sits in memory
// whole and rows deleted or marked between pages do not shift the next page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"
#include "db/entities.h"

namespace kvitra::transmit {

inline constexpr int32_t kSaleFlag = 1;
inline constexpr int32_t kReturnFlag = 2;
inline constexpr int32_t kRejectedFlag = 3;

// A return record's id is this prefix followed by the returned receipt's id.
inline constexpr std::string_view kReturnIdPrefix = "R";

// The flag a rejected row goes back to when it is resent: its kind, told by its id.
int32_t KindFlag(std::string_view id);

// Rows matching a condition, read page by page in `id` order.
struct RowSelection {
  std::string condition;  // SQL with ? for each argument
  std::vector<db::Value> args;
};

// Rows waiting to be sent: created before `before`, sale or return records, sent or not.
RowSelection WaitingRows(TimePoint before);
// The one row with this id, whatever its state.
RowSelection RowById(std::string_view id);

// Up to `limit` whole rows of the selection whose id sorts after `after` ("" for the first page).
Result<std::vector<db::ReceiptEntity>> ReadPage(db::Session& s, const RowSelection& selection,
                                                std::string_view after, std::size_t limit);

// A sent row as the confirmation check asks about it.
struct SentRow {
  std::string id;
  int32_t tryNum = 0;
};
// Up to `limit` sent rows (any flag) whose id sorts after `after`.
Result<std::vector<SentRow>> ReadSentPage(db::Session& s, std::string_view after,
                                          std::size_t limit);

// A batch the central server accepted, marked at `time`.
struct AcceptedBatch {
  std::vector<std::string> ids;
  TimePoint time;
};
// `sent` true, `tryNum` + 1 and `sentdate` = the batch's time for every row of the batches, in
// one statement per batch (run them inside one transaction to commit them together).
Status MarkBatchesSent(db::Session& s, const std::vector<AcceptedBatch>& batches);
// The same for one row; the number of rows changed.
Result<uint64_t> MarkRowSent(db::Session& s, std::string_view id, TimePoint time);
// `sent` true and `sentdate` = `time`, `tryNum` unchanged: a row sent on its own.
Status MarkSentAlone(db::Database& db, std::string_view id, TimePoint time);

// Deletes the rows with these ids that are still marked sent, in one statement.
Status DeleteConfirmed(db::Database& db, const std::vector<std::string>& ids);
// `flag` 3 and, when given, `errorMsg` = `error`, for the row if it is still marked sent.
Status MarkRejected(db::Database& db, std::string_view id, const std::optional<std::string>& error);

// How many rows are in each state, and since when the oldest pending one waits.
struct RowStateCounts {
  uint64_t pending = 0;
  uint64_t awaiting_confirmation = 0;
  uint64_t rejected = 0;
  std::optional<TimePoint> oldest_pending;
};
// Read over the index of the states, without a scan of the table.
Result<RowStateCounts> CountRowStates(db::Database& db);

// Whole rejected rows, in the order the database gives them.
Result<std::vector<db::ReceiptEntity>> ReadRejected(db::Database& db);
// The rejected row with this id; kNotFound when there is none.
Result<db::ReceiptEntity> FindRejected(db::Database& db, std::string_view id);
// Gives a rejected row its kind flag back, only while it is still rejected; the number of rows
// changed.
Result<uint64_t> RestoreKindFlag(db::Database& db, std::string_view id);

}  // namespace kvitra::transmit
