/*
 * Holds the SQL that reads receipt rows and moves them between their states. Reads combine a
 * RowSelection with the last id seen and a limit, so a caller walks the table by passing the last
 * id of one page into the next call. The updates carry their state test in the WHERE clause where
 * the row may have changed meanwhile, which makes a late call change nothing instead of
 * overwriting a newer state. Functions that take a Session leave the transaction to the caller;
 * those that take a Database stand alone.
 */
#include "transmit/receipt_rows.h"

#include <initializer_list>

namespace kvitra::transmit {
namespace {

// Some columns of `receipt`, for reads that need no receipt data.
db::TableDef ReceiptColumns(std::initializer_list<std::string_view> names) {
  const db::TableDef& full = db::SchemaOf<db::ReceiptEntity>().def();
  db::TableDef view;
  view.name = full.name;
  // The columns come out in the order of `names`, not of the table, and callers read values by
  // that position. A name the table lacks adds no column, which would shift the ones after it.
  for (std::string_view name : names) {
    for (const db::ColumnDef& c : full.columns) {
      if (c.name == name) view.columns.push_back(c);
    }
  }
  return view;
}

// "?, ?, ?" for `n` arguments.
std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

db::Query PageQuery(const RowSelection& selection, std::string_view after, std::size_t limit) {
  // The brackets keep an OR inside the condition from escaping the id bound. Arguments bind by
  // position, so the selection's own come first and `after` last. If a page ended at id "B7", the
  // next one asks for ids above "B7", whatever happened to the earlier rows.
  db::Query q("(" + selection.condition + ") AND \"id\" > ?", selection.args);
  q.args.emplace_back(after);
  q.order_by = "\"id\"";
  q.limit = limit;
  return q;
}

}  // namespace

// Looks at the prefix alone: "R12" gives 2 and "12" gives 1. This holds only as long as no sale id
// begins with the prefix.
int32_t KindFlag(std::string_view id) {
  return id.starts_with(kReturnIdPrefix) ? kReturnFlag : kSaleFlag;
}

// `sent` is not tested, so an accepted row goes out again in later passes until it is deleted or
// rejected. Flag 3 is left out, so a rejected row rests until RestoreKindFlag gives it 1 or 2
// back.
RowSelection WaitingRows(TimePoint before) {
  // The unary plus keeps the planner off the index of states: that index would find the rows
  // unordered and sort every remaining one for each page. Walking the key in id order reads a
  // page and stops.
  return {"\"createddate\" < ? AND +\"flag\" IN (1, 2)", {before}};
}

RowSelection RowById(std::string_view id) { return {"\"id\" = ?", {id}}; }

Result<std::vector<db::ReceiptEntity>> ReadPage(db::Session& s, const RowSelection& selection,
                                                std::string_view after, std::size_t limit) {
  return s.Select<db::ReceiptEntity>(PageQuery(selection, after, limit));
}

Result<std::vector<SentRow>> ReadSentPage(db::Session& s, std::string_view after,
                                          std::size_t limit) {
  // Built once, on the first call. The order of the two names must match r[0] and r[1] below.
  static const db::TableDef columns = ReceiptColumns({"id", "tryNum"});
  auto rows = s.SelectValues(columns, PageQuery({"\"sent\" = ?", {true}}, after, limit),
                             db::Location::current());
  if (!rows) return Fail(rows.error());
  std::vector<SentRow> out;
  out.reserve(rows->size());
  for (const db::RowValues& r : *rows) {
    out.push_back({db::detail::FromValue<std::string>(r[0]), db::detail::FromValue<int32_t>(r[1])});
  }
  return out;
}

Status MarkBatchesSent(db::Session& s, const std::vector<AcceptedBatch>& batches) {
  for (const AcceptedBatch& batch : batches) {
    // Without ids the statement would end in IN (), which standard SQL does not allow.
    if (batch.ids.empty()) continue;
    // The values follow the question marks: `sent`, `sentdate`, then the ids. A batch of 100 rows
    // binds 102 values.
    std::vector<db::Value> args = {true, s.sql().FormatDateTime(batch.time)};
    for (const std::string& id : batch.ids) args.emplace_back(id);
    auto done = s.Exec(
        "UPDATE \"receipt\" SET \"sent\" = ?, \"tryNum\" = \"tryNum\" + 1, \"sentdate\" = ? "
        "WHERE \"id\" IN (" +
            Placeholders(batch.ids.size()) + ")",
        args);
    // Stops at the first failing batch. The updates before it are undone only if the caller runs
    // this inside a transaction, as SentMarker does.
    if (!done) return Fail(done.error());
  }
  return {};
}

Result<uint64_t> MarkRowSent(db::Session& s, std::string_view id, TimePoint time) {
  // `tryNum` is raised inside the statement, so no earlier read of the row is needed. An id
  // without a row gives a count of 0, not an error.
  return s.Exec(
      "UPDATE \"receipt\" SET \"sent\" = ?, \"tryNum\" = \"tryNum\" + 1, \"sentdate\" = ? "
      "WHERE \"id\" = ?",
      {true, s.sql().FormatDateTime(time), id});
}

Status MarkSentAlone(db::Database& db, std::string_view id, TimePoint time) {
  auto done = db.Run([&](db::Session& s) {
    return s.Exec("UPDATE \"receipt\" SET \"sent\" = ?, \"sentdate\" = ? WHERE \"id\" = ?",
                  {true, s.sql().FormatDateTime(time), id});
  });
  if (!done) return Fail(done.error());
  return {};
}

Status DeleteConfirmed(db::Database& db, const std::vector<std::string>& ids) {
  // The value for `sent` comes first, as its question mark does; three ids make four arguments.
  std::vector<db::Value> args = {true};
  args.insert(args.end(), ids.begin(), ids.end());
  auto done = db.Delete<db::ReceiptEntity>(
      db::Where("\"sent\" = ? AND \"id\" IN (" + Placeholders(ids.size()) + ")", std::move(args)));
  if (!done) return Fail(done.error());
  return {};
}

Status MarkRejected(db::Database& db, std::string_view id,
                    const std::optional<std::string>& error) {
  // Without an error text the second statement leaves `errorMsg` as it was, rather than clearing
  // it. A row that is gone or no longer marked sent matches nothing, and that still counts as
  // success.
  auto done = error
                  ? db.Exec(
                        "UPDATE \"receipt\" SET \"flag\" = ?, \"errorMsg\" = ? "
                        "WHERE \"id\" = ? AND \"sent\" = ?",
                        {kRejectedFlag, *error, id, true})
                  : db.Exec("UPDATE \"receipt\" SET \"flag\" = ? WHERE \"id\" = ? AND \"sent\" = ?",
                            {kRejectedFlag, id, true});
  if (!done) return Fail(done.error());
  return {};
}

Result<std::vector<db::ReceiptEntity>> ReadRejected(db::Database& db) {
  return db.Select<db::ReceiptEntity>(db::Query("\"flag\" = 3"));
}

Result<db::ReceiptEntity> FindRejected(db::Database& db, std::string_view id) {
  return db.First<db::ReceiptEntity>(db::Query("\"id\" = ? AND \"flag\" = ?", {id, kRejectedFlag}));
}

Result<uint64_t> RestoreKindFlag(db::Database& db, std::string_view id) {
  // `sent` is left alone, so a row rejected by MarkRejected, which requires `sent` true, is
  // awaiting confirmation again. A second call finds the flag changed and returns 0.
  return db.Exec("UPDATE \"receipt\" SET \"flag\" = ? WHERE \"id\" = ? AND \"flag\" = ?",
                 {KindFlag(id), id, kRejectedFlag});
}

Result<RowStateCounts> CountRowStates(db::Database& db) {
  return db.Run([](db::Session& s) -> Result<RowStateCounts> {
    RowStateCounts counts;
    const std::string kinds =
        "\"flag\" IN (" + std::to_string(kSaleFlag) + ", " + std::to_string(kReturnFlag) + ")";
    auto pending = s.Count<db::ReceiptEntity>(db::Where(kinds + " AND \"sent\" = ?", {false}));
    if (!pending) return Fail(pending.error());
    auto awaiting = s.Count<db::ReceiptEntity>(db::Where(kinds + " AND \"sent\" = ?", {true}));
    if (!awaiting) return Fail(awaiting.error());
    auto rejected = s.Count<db::ReceiptEntity>(db::Where("\"flag\" = ?", {kRejectedFlag}));
    if (!rejected) return Fail(rejected.error());
    counts = {*pending, *awaiting, *rejected, std::nullopt};
    // One seek per kind: the oldest entry of (flag, unsent) in the index.
    const db::TableDef created = ReceiptColumns({"createddate"});
    for (int32_t flag : {kSaleFlag, kReturnFlag}) {
      db::Query q("\"flag\" = ? AND \"sent\" = ?", {flag, false});
      q.order_by = "\"createddate\"";
      q.limit = 1;
      auto oldest = s.SelectValues(created, q, db::Location::current());
      if (!oldest) return Fail(oldest.error());
      if (oldest->empty()) continue;
      const auto* at = std::get_if<TimePoint>(&oldest->front().front().get());
      // A value that is not a TimePoint is passed over. With the oldest sale at 10:00 and the
      // oldest return at 09:30, the second round replaces 10:00 by 09:30; with no pending row the
      // field stays empty.
      if (at && (!counts.oldest_pending || *at < *counts.oldest_pending))
        counts.oldest_pending = *at;
    }
    return counts;
  });
}

}  // namespace kvitra::transmit
