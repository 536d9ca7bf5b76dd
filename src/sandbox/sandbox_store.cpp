#include "sandbox/sandbox_store.h"

#include <fmt/format.h>

#include "db/dialect.h"

namespace kvitra::db {

using sandbox::RangeEntity;
using sandbox::ReceivedEntity;
using sandbox::TerminalEntity;
using sandbox::VerdictEntity;

// Built once, at the first call, and shared from then on. The queries further down name columns as
// quoted text, so a column renamed here must be renamed there too.
template <>
const Schema<TerminalEntity>& SchemaOf<TerminalEntity>() {
  static const Schema<TerminalEntity> s = [] {
    Schema<TerminalEntity> t("sandboxterminal");
    t.Column("posid", &TerminalEntity::PosId).Key().Generated();
    t.Column("operatorid", &TerminalEntity::OperatorId);
    t.Column("no", &TerminalEntity::No);
    t.Column("username", &TerminalEntity::Username);
    t.Column("passwordhash", &TerminalEntity::PasswordHash);
    t.Column("masterder", &TerminalEntity::MasterDer).AlwaysText();
    t.Column("workingkey", &TerminalEntity::WorkingKey);
    t.Column("created", &TerminalEntity::Created);
    return t;
  }();
  return s;
}

template <>
const Schema<RangeEntity>& SchemaOf<RangeEntity>() {
  static const Schema<RangeEntity> s = [] {
    Schema<RangeEntity> t("sandboxrange");
    t.Column("id", &RangeEntity::Id).Key().Generated();
    t.Column("posid", &RangeEntity::PosId);
    t.Column("prefix", &RangeEntity::Prefix);
    t.Column("startindex", &RangeEntity::StartIndex);
    t.Column("issued", &RangeEntity::Issued);
    return t;
  }();
  return s;
}

template <>
const Schema<ReceivedEntity>& SchemaOf<ReceivedEntity>() {
  static const Schema<ReceivedEntity> s = [] {
    Schema<ReceivedEntity> t("sandboxreceipt");
    // The key is the receipt's own id, not a generated one, so saving a resend replaces the
    // earlier row.
    t.Column("id", &ReceivedEntity::Id).Key();
    t.Column("posid", &ReceivedEntity::PosId);
    t.Column("flag", &ReceivedEntity::Flag);
    t.Column("merchanttin", &ReceivedEntity::MerchantTin);
    t.Column("totalamount", &ReceivedEntity::TotalAmount);
    t.Column("lottery", &ReceivedEntity::Lottery);
    t.Column("rejected", &ReceivedEntity::Rejected);
    t.Column("reason", &ReceivedEntity::Reason).AlwaysText();
    t.Column("times", &ReceivedEntity::Times);
    t.Column("received", &ReceivedEntity::Received);
    return t;
  }();
  return s;
}

template <>
const Schema<VerdictEntity>& SchemaOf<VerdictEntity>() {
  static const Schema<VerdictEntity> s = [] {
    Schema<VerdictEntity> t("sandboxverdict");
    // A generated id gives every verdict a row of its own, even when the receipt is the same, and
    // supplies the order AllVerdicts sorts by.
    t.Column("id", &VerdictEntity::Id).Key().Generated();
    t.Column("receiptid", &VerdictEntity::ReceiptId);
    t.Column("flag", &VerdictEntity::Flag);
    t.Column("rejected", &VerdictEntity::Rejected);
    t.Column("reason", &VerdictEntity::Reason).AlwaysText();
    t.Column("received", &VerdictEntity::Received);
    return t;
  }();
  return s;
}

}  // namespace kvitra::db

namespace kvitra::sandbox {
namespace {

// Range n (from 1) is the n-th block of 10000 numbers: 10000 blocks per two-letter prefix, the
// prefixes AA, AB, ... in turn, so numbers stay within eight digits.
void PlaceRange(RangeEntity& r) {
  // Needs the id the database has given, from 1 up; an id of 0 would wrap around. Id 1 gives k 0
  // and so AA from 0; id 10002 gives k 10001, block 1, and so AB from 10000.
  const uint64_t k = r.Id - 1;
  const uint64_t block = k / 10000;
  // The second letter moves fastest: block 25 is AZ, 26 is BA, 27 is BB. After 676 blocks, or
  // 6760000 ranges, the prefixes begin again at AA.
  r.Prefix = {static_cast<char>('A' + (block / 26) % 26), static_cast<char>('A' + block % 26)};
  // The highest start is 9999 * 10000 = 99990000, whose block ends at 99999999, the last number of
  // eight digits.
  r.StartIndex = static_cast<int64_t>(k % 10000) * 10000;
}

// The first row the query finds, if any. A plain select: a missing row is an answer here, not a
// failed statement for the statement log.
template <class E>
Result<std::optional<E>> FirstOrNone(db::Database& db, db::Query q) {
  // The query is this function's own copy, so the limit does not reach the caller's. Without an
  // order_by, which row comes first is up to the database.
  q.limit = 1;
  auto rows = db.Select<E>(q);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<E>();
  return std::optional<E>(std::move(rows->front()));
}

}  // namespace

Result<std::unique_ptr<SandboxStore>> SandboxStore::Open(const std::string& folder) {
  auto dialect = db::DialectFor(DbSettings{.Driver = "QSQLITE",
                                           .Host = {},
                                           .Port = 0,
                                           .Name = "sandbox.db",
                                           .User = {},
                                           .Pass = {},
                                           .Options = {}},
                                folder);
  if (!dialect) return Fail(dialect.error());
  auto db = db::Database::Open(*dialect);
  if (!db) return Fail(db.error());
  // Static, so the lambda below can use the list without capturing it. A new entity needs an entry
  // here besides its schema, or its table is not migrated.
  static const std::vector<const db::TableDef*> tables = {
      &db::SchemaOf<TerminalEntity>().def(), &db::SchemaOf<RangeEntity>().def(),
      &db::SchemaOf<ReceivedEntity>().def(), &db::SchemaOf<VerdictEntity>().def()};
  if (auto migrated = (*db)->Run([](db::Session& s) { return db::MigrateTables(s, tables); });
      !migrated) {
    return Fail(migrated.error());
  }
  return std::unique_ptr<SandboxStore>(new SandboxStore(std::move(*db)));
}

// An empty optional means nothing is stored under the code, which is different from a failed read.
// Kept in sandbox.cpp relies on this: it generates a value only in the first case.
Result<std::optional<std::string>> SandboxStore::Setting(std::string_view code) {
  auto row = FirstOrNone<db::ConfigEntity>(*db_, db::Query("\"code\" = ?", {code}));
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Data);
}

Status SandboxStore::SaveSetting(std::string_view code, std::string value) {
  return db_->Upsert(db::ConfigEntity{std::string(code), std::move(value)});
}

Result<TerminalEntity> SandboxStore::AddTerminal(TerminalEntity terminal) {
  // Whatever id the caller set is cleared, as the database assigns it.
  terminal.PosId = 0;
  auto done = db_->Transaction([&](db::Session& s) -> Status {
    if (auto inserted = s.Insert(terminal); !inserted) return inserted;
    // Number and user name are derived from the id, which is known only after the insert, hence
    // the update that follows. PosId 7 gives No "10000007" and Username "pos-7". The transaction
    // keeps a terminal without them from staying behind.
    terminal.No = fmt::format("{:08}", 10000000 + terminal.PosId);
    terminal.Username = fmt::format("pos-{}", terminal.PosId);
    auto updated = s.Update(terminal);
    if (!updated) return Fail(updated.error());
    return {};
  });
  if (!done) return Fail(done.error());
  return terminal;
}

Result<std::optional<TerminalEntity>> SandboxStore::FindTerminal(uint64_t pos_id) {
  return FirstOrNone<TerminalEntity>(*db_, db::Query("\"posid\" = ?", {pos_id}));
}

Result<std::optional<TerminalEntity>> SandboxStore::FindTerminalByUser(std::string_view username) {
  return FirstOrNone<TerminalEntity>(*db_, db::Query("\"username\" = ?", {username}));
}

Result<std::vector<RangeEntity>> SandboxStore::IssueRanges(uint64_t pos_id, int count,
                                                           TimePoint now) {
  std::vector<RangeEntity> issued;
  auto done = db_->Transaction([&](db::Session& s) -> Status {
    for (int i = 0; i < count; ++i) {
      RangeEntity r;
      r.PosId = pos_id;
      r.Issued = now;
      if (auto inserted = s.Insert(r); !inserted) return inserted;
      PlaceRange(r);
      if (auto updated = s.Update(r); !updated) return Fail(updated.error());
      issued.push_back(std::move(r));
    }
    return {};
  });
  if (!done) return Fail(done.error());
  return issued;
}

Result<std::vector<RangeEntity>> SandboxStore::Ranges(uint64_t pos_id) {
  db::Query q("\"posid\" = ?", {pos_id});
  q.order_by = "\"id\"";
  return db_->Select<RangeEntity>(q);
}

Result<std::optional<ReceivedEntity>> SandboxStore::FindReceived(std::string_view id) {
  return FirstOrNone<ReceivedEntity>(*db_, db::Query("\"id\" = ?", {id}));
}

Status SandboxStore::SaveReceived(const ReceivedEntity& row, int32_t sent_flag) {
  return db_->Transaction([&](db::Session& s) -> Status {
    if (auto saved = s.Upsert(row); !saved) return saved;
    VerdictEntity verdict{.Id = 0,
                          .ReceiptId = row.Id,
                          .Flag = sent_flag,
                          .Rejected = row.Rejected,
                          .Reason = row.Reason,
                          .Received = row.Received};
    return s.Insert(verdict);
  });
}

Result<std::vector<VerdictEntity>> SandboxStore::AllVerdicts() {
  db::Query q;
  q.order_by = "\"id\"";
  return db_->Select<VerdictEntity>(q);
}

Result<std::vector<ReceivedEntity>> SandboxStore::AllReceived() {
  db::Query q;
  // A resend replaces the row with a newer time and so moves the receipt to the end of the list;
  // the id settles the order of equal times.
  q.order_by = "\"received\", \"id\"";
  return db_->Select<ReceivedEntity>(q);
}

Result<std::optional<std::string>> SandboxStore::LotteryHolder(std::string_view lottery,
                                                               std::string_view except_id) {
  auto row = FirstOrNone<ReceivedEntity>(
      *db_, db::Query("\"lottery\" = ? AND \"id\" <> ? AND \"rejected\" = ?",
                      {lottery, except_id, false}));
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Id);
}

}  // namespace kvitra::sandbox
