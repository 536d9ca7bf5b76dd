#include "db/database.h"

#include <soci/connection-pool.h>
#include <soci/soci.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>

#include "core/ascii.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/synced_file.h"
#include "db/failure.h"

// Entry points of the SOCI backends; linking them directly needs no client library headers.
extern "C" {
soci::backend_factory const* factory_sqlite3();
soci::backend_factory const* factory_postgresql();
soci::backend_factory const* factory_mysql();
soci::backend_factory const* factory_odbc();
}

namespace kvitra::db {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The statement's first six letters in lower case: its verb for the verbs that matter here.
std::string Verb(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())))
    sql.remove_prefix(1);
  return AsciiLower(sql.substr(0, 6));
}

bool IsQuery(std::string_view sql) { return Verb(sql) == "select"; }

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

// Binder, RowReader and PreparedStatement are named outside the file's anonymous namespace:
// ConnectionState, declared in the header, holds them.

// Holds the bound values for the lifetime of one statement; a kept statement gets new values of
// the same kinds before each run.
class Binder {
 public:
  explicit Binder(const std::vector<Value>& args) {
    for (const auto& v : args) {
      const auto& s = v.get();
      if (v.IsNull()) {
        strings_.emplace_back();
        inds_.push_back(soci::i_null);
        kinds_.push_back(kString);
      } else if (auto i = std::get_if<int64_t>(&s)) {
        ints_.push_back(*i);
        inds_.push_back(soci::i_ok);
        kinds_.push_back(kInt);
      } else if (auto str = std::get_if<std::string>(&s)) {
        strings_.push_back(*str);
        inds_.push_back(soci::i_ok);
        kinds_.push_back(kString);
      } else {
        // Date-times are formatted by the builder before they get here.
        strings_.emplace_back();
        inds_.push_back(soci::i_null);
        kinds_.push_back(kString);
      }
    }
  }
  void Bind(soci::statement& st) {
    size_t si = 0, ii = 0;
    for (size_t k = 0; k < kinds_.size(); ++k) {
      if (kinds_[k] == kInt)
        st.exchange(soci::use(ints_[ii++], inds_[k]));
      else
        st.exchange(soci::use(strings_[si++], inds_[k]));
    }
  }
  // The values of another run; `args` has the kinds this binder was made with (KindsOf).
  void Assign(const std::vector<Value>& args) {
    size_t si = 0, ii = 0;
    for (size_t k = 0; k < args.size(); ++k) {
      const auto& s = args[k].get();
      if (kinds_[k] == kInt) {
        ints_[ii++] = std::get<int64_t>(s);
        inds_[k] = soci::i_ok;
      } else if (auto str = std::get_if<std::string>(&s)) {
        strings_[si++] = *str;
        inds_[k] = soci::i_ok;
      } else {
        strings_[si++].clear();
        inds_[k] = soci::i_null;
      }
    }
  }
  // 'i' for an integer, 's' for anything else: a kept statement serves values of these kinds.
  static std::string KindsOf(const std::vector<Value>& args) {
    std::string kinds;
    kinds.reserve(args.size());
    for (const auto& v : args) kinds += std::holds_alternative<int64_t>(v.get()) ? 'i' : 's';
    return kinds;
  }

 private:
  enum Kind { kString, kInt };
  std::deque<std::string> strings_;
  std::deque<long long> ints_;
  std::deque<soci::indicator> inds_;
  std::vector<Kind> kinds_;
};

// Receives one row of typed columns.
class RowReader {
 public:
  explicit RowReader(const std::vector<bool>& integer_columns) : integer_(integer_columns) {
    for (bool is_int : integer_) {
      if (is_int)
        ints_.emplace_back();
      else
        strings_.emplace_back();
      inds_.emplace_back();
    }
  }
  void Bind(soci::statement& st) {
    size_t si = 0, ii = 0;
    for (size_t k = 0; k < integer_.size(); ++k) {
      if (integer_[k])
        st.exchange(soci::into(ints_[ii++], inds_[k]));
      else
        st.exchange(soci::into(strings_[si++], inds_[k]));
    }
  }
  RowValues Take(const std::vector<bool>& datetime) const {
    RowValues row;
    size_t si = 0, ii = 0;
    for (size_t k = 0; k < integer_.size(); ++k) {
      const bool null = inds_[k] == soci::i_null;
      if (integer_[k]) {
        const long long v = ints_[ii++];
        row.push_back(null ? Value() : Value(int64_t{v}));
      } else {
        const std::string& v = strings_[si++];
        if (null) {
          row.emplace_back();
        } else if (k < datetime.size() && datetime[k]) {
          auto t = ParseDateTime(v);
          row.push_back(t ? Value(*t) : Value());
        } else {
          row.push_back(Value(v));
        }
      }
    }
    return row;
  }

 private:
  std::vector<bool> integer_;
  std::deque<std::string> strings_;
  std::deque<long long> ints_;
  std::deque<soci::indicator> inds_;
};

namespace {

struct Outcome {
  std::optional<Failure> failure;
  int64_t rows = -1;
};

// Statements worth keeping prepared: the ones a receipt runs again and again. Schema changes and
// other one-off statements are prepared for their single run.
bool Keepable(std::string_view sql) {
  const std::string verb = Verb(sql);
  return verb == "select" || verb == "insert" || verb == "update" || verb == "delete";
}

// Statements kept at most per connection; the least recently used goes first.
constexpr size_t kKeptStatements = 64;
// A connection unused for this long is asked whether it still stands before it is lent again.
constexpr auto kIdleBeforeCheck = std::chrono::seconds(1);
// SQLite: commits between two checkpoints of the checkpoint thread (a receipt writes about ten
// log pages), and the log pages at which a commit copies the log itself when that thread lags.
constexpr uint64_t kCommitsPerCheckpoint = 64;
constexpr int kCheckpointPages = 8000;
// SQLite: connections for reads outside transactions, about one per handler running at once.
constexpr size_t kReaders = 4;

}  // namespace

struct PreparedStatement {
  PreparedStatement(soci::session& s, const std::vector<Value>& args,
                    const std::vector<bool>& integer_columns)
      : statement(s), binder(args), reader(integer_columns) {}
  soci::statement statement;
  Binder binder;
  RowReader reader;
};

// What the pool keeps beside one connection. Only the holder of the connection's lease uses it.
struct ConnectionState {
  // Prepared statements by text and argument kinds, most recently used first. Preparing costs
  // more than running a small statement on SQLite, and two round trips on the servers.
  std::list<std::pair<std::string, std::unique_ptr<PreparedStatement>>> kept;
  std::unordered_map<std::string_view, decltype(kept)::iterator> by_key;
  SteadyClock::time_point idle_since = SteadyClock::now();
  bool lost = false;  // a statement found the connection broken

  // The kept statement for this text and these kinds, or a new one prepared and kept.
  PreparedStatement& Prepared(soci::session& s, const std::string& sql,
                              const std::vector<Value>& args,
                              const std::vector<bool>& integer_columns) {
    std::string key = sql;
    key += '\0';
    key += Binder::KindsOf(args);
    key += '\0';
    for (bool is_int : integer_columns) key += is_int ? 'i' : 's';
    if (auto found = by_key.find(key); found != by_key.end()) {
      kept.splice(kept.begin(), kept, found->second);
      PreparedStatement& p = *found->second->second;
      p.binder.Assign(args);
      return p;
    }
    auto p = std::make_unique<PreparedStatement>(s, args, integer_columns);
    p->statement.alloc();
    p->statement.prepare(sql);
    p->binder.Bind(p->statement);
    p->reader.Bind(p->statement);
    p->statement.define_and_bind();
    if (kept.size() >= kKeptStatements) Forget(std::prev(kept.end()));
    kept.emplace_front(std::move(key), std::move(p));
    by_key.emplace(kept.front().first, kept.begin());
    return *kept.front().second;
  }
  void Forget(decltype(kept)::iterator at) {
    by_key.erase(at->first);
    kept.erase(at);
  }
  // After a failure the statement's state is unknown: prepared anew next time.
  void ForgetFront() {
    if (!kept.empty()) Forget(kept.begin());
  }
  // Before a reconnect: the statements belong to the old connection.
  void ForgetAll() {
    by_key.clear();
    kept.clear();
  }
};

namespace {

using RowSink = std::function<void(const RowReader&)>;

// Executes and reads every row into `on_row`; the rows affected (for a statement that reads
// none). Reading to the end also ends SQLite's read of a kept statement.
int64_t Drain(soci::statement& st, const RowReader& reader, const RowSink& on_row) {
  for (bool got = st.execute(true); got; got = st.fetch()) on_row(reader);
  return st.get_affected_rows();
}

// Runs one statement, kept prepared on the connection when it is worth it; throws what the
// engine throws.
int64_t RunStatement(soci::session& s, ConnectionState* state, const std::string& sql,
                     const std::vector<Value>& args, const std::vector<bool>& integer_columns,
                     const RowSink& on_row) {
  if (state == nullptr || !Keepable(sql)) {
    soci::statement st(s);
    Binder binder(args);
    RowReader reader(integer_columns);
    st.alloc();
    st.prepare(sql);
    binder.Bind(st);
    reader.Bind(st);
    st.define_and_bind();
    return Drain(st, reader, on_row);
  }
  PreparedStatement& p = state->Prepared(s, sql, args, integer_columns);
  try {
    return Drain(p.statement, p.reader, on_row);
  } catch (...) {
    state->ForgetFront();  // its state after the failure is unknown
    throw;
  }
}

const soci::backend_factory* FactoryFor(Engine e) {
  switch (e) {
    case Engine::kSqlite:
      return factory_sqlite3();
    case Engine::kPostgres:
      return factory_postgresql();
    case Engine::kMySql:
      return factory_mysql();
    case Engine::kSqlServer:
      return factory_odbc();
  }
  return nullptr;
}

void PrepareSession(soci::session& s, const Dialect& d, const DatabaseOptions& o) {
  switch (d.engine) {
    case Engine::kSqlite: {
      // WAL with synchronous=FULL: every commit is on disk before it returns. Once the
      // database is open, the log's flushes move out of the connection (ShareLogFlushes).
      std::string mode;
      s << "PRAGMA journal_mode=WAL", soci::into(mode);
      if (Trim(mode) != "wal") throw soci::soci_error("cannot switch the database to WAL: " + mode);
      s << "PRAGMA synchronous=FULL";
      s << "PRAGMA busy_timeout=" + std::to_string(o.busy_timeout_ms);
      s << "PRAGMA foreign_keys=OFF";
      break;
    }
    case Engine::kMySql:
      s << "SET SESSION sql_mode=CONCAT(@@sql_mode, ',ANSI_QUOTES')";
      break;
    case Engine::kSqlServer:
      s << "SET QUOTED_IDENTIFIER ON";
      break;
    case Engine::kPostgres:
      break;
  }
}

bool IsUnboundedText(const std::string& t) {
  return t == "text" || t == "longtext" || t == "nvarchar(max)";
}

int BoundedSize(const std::string& t) {
  for (std::string_view prefix : {"varchar(", "nvarchar("}) {
    if (t.starts_with(prefix) && t != "nvarchar(max)") return std::atoi(t.c_str() + prefix.size());
  }
  return -1;
}

// The column's declared type as the engine reports it, in the builder's spelling.
std::string NormaliseType(Engine e, std::string type, const std::string& length) {
  type = AsciiLower(type);
  switch (e) {
    case Engine::kSqlite:
      return type;
    case Engine::kPostgres:
      if (type == "character varying") return "varchar(" + length + ")";
      return type;
    case Engine::kMySql:
      // Older servers show display widths: bigint(20) unsigned, int(11).
      for (std::string_view p : {"bigint(", "int("}) {
        if (type.starts_with(p)) {
          const auto close = type.find(')');
          type = std::string(p.substr(0, p.size() - 1)) + type.substr(close + 1);
        }
      }
      return type;
    case Engine::kSqlServer:
      if (type == "nvarchar" || type == "varchar")
        return type + "(" + (length == "-1" ? std::string("max") : length) + ")";
      return type;
  }
  return type;
}

bool NeedsChange(const std::string& existing, const std::string& wanted) {
  if (existing == wanted) return false;
  const int want_size = BoundedSize(wanted);
  if (want_size >= 0 && IsUnboundedText(existing)) return false;  // would shorten
  const int have_size = BoundedSize(existing);
  if (want_size >= 0 && have_size >= want_size) return false;  // already wide enough
  return true;
}

}  // namespace

Status Session::WritesAllowed() const {
  if (flush_ == nullptr) return {};
  return flush_->Failure();
}

Failure Session::Classified(const std::exception& e) {
  Failure failure = Classify(e, session_, sql_.engine());
  // The next holder of the connection gets it checked (and opened again) first.
  if (state_ != nullptr && failure.error.kind == ErrorKind::kUnavailable) state_->lost = true;
  return failure;
}

void Session::Record(const Location& loc, std::chrono::nanoseconds elapsed, const std::string& sql,
                     const std::vector<Value>& args, int64_t rows,
                     const std::optional<Failure>& failure) const {
  std::optional<std::string> detail;
  if (failure) detail = failure->detail;
  log_.Record(
      loc, elapsed, rows, [&] { return ExplainSql(sql, args, kStatementLogBytes); }, detail);
}

Result<uint64_t> Session::Run(const std::string& sql, const std::vector<Value>& args,
                              Location loc) {
  wrote_ = true;
  if (Status allowed = WritesAllowed(); !allowed) return Fail(allowed.error());
  const auto start = SteadyClock::now();
  Outcome out;
  try {
    out.rows = RunStatement(session_, state_, sql, args, {}, [](const RowReader&) {});
  } catch (const std::exception& e) {
    out.failure = Classified(e);
  }
  Record(loc, SteadyClock::now() - start, sql, args, out.rows, out.failure);
  if (out.failure) return Fail(out.failure->error);
  return static_cast<uint64_t>(std::max<int64_t>(out.rows, 0));
}

Result<uint64_t> Session::Exec(std::string_view sql, const std::vector<Value>& args, Location loc) {
  // Date-times become the engine's text here; the binder itself would send them as NULL.
  std::vector<Value> bound;
  bound.reserve(args.size());
  for (const auto& a : args) bound.push_back(sql_.Bind(ColumnDef{}, a));
  return Run(NumberPlaceholders(sql), bound, loc);
}

Result<std::vector<std::vector<std::string>>> Session::QueryText(const std::string& sql,
                                                                 const std::vector<Value>& args,
                                                                 size_t columns, Location loc) {
  // Queries come here, and the statements that return keys on the server engines.
  if (!IsQuery(sql)) {
    wrote_ = true;
    if (Status allowed = WritesAllowed(); !allowed) return Fail(allowed.error());
  }
  const auto start = SteadyClock::now();
  Outcome out;
  std::vector<std::vector<std::string>> rows;
  try {
    RunStatement(session_, state_, sql, args, std::vector<bool>(columns, false),
                 [&](const RowReader& reader) {
                   std::vector<std::string> row;
                   for (const auto& v : reader.Take({})) {
                     auto p = std::get_if<std::string>(&v.get());
                     row.push_back(p ? *p : std::string());
                   }
                   rows.push_back(std::move(row));
                 });
    out.rows = static_cast<int64_t>(rows.size());
  } catch (const std::exception& e) {
    out.failure = Classified(e);
  }
  Record(loc, SteadyClock::now() - start, sql, args, out.rows, out.failure);
  if (out.failure) return Fail(out.failure->error);
  return rows;
}

Result<std::vector<RowValues>> Session::SelectValues(const TableDef& t, const Query& q,
                                                     Location loc, bool missing_is_error) {
  const std::string sql = sql_.Select(t, q);
  std::vector<Value> args;
  for (const auto& a : q.args) args.push_back(sql_.Bind(ColumnDef{}, a));
  std::vector<bool> integer, datetime;
  for (const auto& c : t.columns) {
    integer.push_back(c.type != ColumnType::kText && c.type != ColumnType::kDateTime);
    datetime.push_back(c.type == ColumnType::kDateTime);
  }
  const auto start = SteadyClock::now();
  Outcome out;
  std::vector<RowValues> rows;
  try {
    RunStatement(session_, state_, sql, args, integer,
                 [&](const RowReader& reader) { rows.push_back(reader.Take(datetime)); });
    out.rows = static_cast<int64_t>(rows.size());
    if (rows.empty() && missing_is_error) {
      const std::string missing(kNotFoundMessage);
      out.failure = Failure{Error(missing, ErrorKind::kNotFound), missing};
    }
  } catch (const std::exception& e) {
    out.failure = Classified(e);
  }
  Record(loc, SteadyClock::now() - start, sql, args, out.rows, out.failure);
  if (out.failure) return Fail(out.failure->error);
  return rows;
}

Result<uint64_t> Session::CountRows(const std::string& sql, const std::vector<Value>& args,
                                    Location loc) {
  std::vector<Value> bound;
  for (const auto& a : args) bound.push_back(sql_.Bind(ColumnDef{}, a));
  auto rows = QueryText(sql, bound, 1, loc);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return 0;
  return std::strtoull(rows->front().front().c_str(), nullptr, 10);
}

Result<std::optional<int64_t>> Session::InsertValues(const TableDef& t,
                                                     const std::vector<Value>& row, Location loc) {
  std::vector<size_t> cols;
  std::vector<Value> args;
  bool generate = false;
  bool explicit_generated = false;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const auto& c = t.columns[i];
    const auto* n = std::get_if<int64_t>(&row[i].get());
    const bool zero = n && *n == 0;
    if (c.generated && zero) {
      generate = true;
      continue;  // left to the database
    }
    explicit_generated = explicit_generated || c.generated;
    cols.push_back(i);
    args.push_back(sql_.Bind(c, row[i]));
  }
  const Engine e = sql_.engine();
  const bool returning = generate && (e == Engine::kPostgres || e == Engine::kSqlServer);
  const std::string sql = sql_.Insert(t, cols, 1, returning);
  if (returning) {
    auto rows = QueryText(sql, args, 1, loc);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail("no key returned for " + t.name);
    return std::optional<int64_t>(std::strtoll(rows->front().front().c_str(), nullptr, 10));
  }
  auto done = Run(sql, args, loc);
  if (!done) return Fail(done.error());
  if (generate) {
    long long id = 0;
    try {
      session_.get_last_insert_id(t.name, id);
    } catch (const std::exception& ex) {
      return Fail(Classified(ex).error);
    }
    return std::optional<int64_t>(id);
  }
  if (explicit_generated && e == Engine::kPostgres) {
    // Keep the key sequence ahead of numbers given explicitly.
    for (const auto& c : t.columns) {
      if (!c.generated) continue;
      const std::string fix = "SELECT CAST(setval(pg_get_serial_sequence(:p1, :p2), (SELECT MAX(" +
                              sql_.Quote(c.name) + ") FROM " + sql_.Quote(t.name) + ")) AS text)";
      auto r = QueryText(fix, {Value(sql_.Quote(t.name)), Value(c.name)}, 1, loc);
      if (!r) return Fail(r.error());
    }
  }
  return std::optional<int64_t>();
}

Status Session::InsertMany(const TableDef& t, const std::vector<std::vector<Value>>& rows,
                           size_t per_statement, Location loc) {
  if (rows.empty()) return {};
  // Keys left to the database must be left out of every row of a multi-row statement.
  std::vector<size_t> cols;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const auto& c = t.columns[i];
    if (c.generated) {
      size_t zeros = 0;
      for (const auto& r : rows) {
        const auto* n = std::get_if<int64_t>(&r[i].get());
        if (n && *n == 0) ++zeros;
      }
      if (zeros == rows.size()) continue;
      if (zeros != 0) {
        for (const auto& r : rows) {
          auto one = InsertValues(t, r, loc);
          if (!one) return Fail(one.error());
        }
        return {};
      }
    }
    cols.push_back(i);
  }
  const size_t chunk = sql_.MaxRowsPerInsert(cols.size(), std::max<size_t>(1, per_statement));
  for (size_t begin = 0; begin < rows.size(); begin += chunk) {
    const size_t n = std::min(chunk, rows.size() - begin);
    std::vector<Value> args;
    args.reserve(n * cols.size());
    for (size_t r = begin; r < begin + n; ++r)
      for (size_t i : cols) args.push_back(sql_.Bind(t.columns[i], rows[r][i]));
    auto done = Run(sql_.Insert(t, cols, n, false), args, loc);
    if (!done) return Fail(done.error());
  }
  return {};
}

Result<uint64_t> Session::UpdateValues(const TableDef& t, const std::vector<Value>& row,
                                       Location loc) {
  std::vector<Value> args;
  for (size_t i = 0; i < t.columns.size(); ++i)
    if (!t.columns[i].key) args.push_back(sql_.Bind(t.columns[i], row[i]));
  for (size_t i = 0; i < t.columns.size(); ++i)
    if (t.columns[i].key) args.push_back(sql_.Bind(t.columns[i], row[i]));
  return Run(sql_.UpdateByKey(t), args, loc);
}

Status Session::UpsertValues(const TableDef& t, const std::vector<Value>& row, Location loc) {
  std::vector<size_t> cols;
  std::vector<Value> args;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    cols.push_back(i);
    args.push_back(sql_.Bind(t.columns[i], row[i]));
  }
  auto done = Run(sql_.Upsert(t, cols), args, loc);
  if (!done) return Fail(done.error());
  return {};
}

namespace {

// Adds the missing columns of an existing table and widens those that are too narrow.
Status MigrateColumns(Session& s, const TableDef& t, const std::string& columns_sql) {
  const Engine e = s.engine();
  const SqlBuilder& b = s.sql();
  const auto here = Location::current();
  auto columns = s.QueryText(columns_sql, {Value(t.name)}, 3, here);
  if (!columns) return Fail(columns.error());
  std::map<std::string, std::string> have;  // lower-case name -> normalised type
  for (const auto& row : *columns) {
    have[AsciiLower(row[0])] = NormaliseType(e, row[1], row[2]);
  }
  for (const auto& c : t.columns) {
    auto it = have.find(AsciiLower(c.name));
    if (it == have.end()) {
      auto added = s.Exec(b.AddColumn(t, c), {}, here);
      if (!added) return Fail(added.error());
      continue;
    }
    std::string wanted = b.ColumnType(c);
    if (wanted == "bigserial") wanted = "bigint";
    if (!NeedsChange(it->second, wanted)) continue;
    // Key columns carry constraints that an in-place change would break on some engines.
    if (c.key && e == Engine::kSqlServer) continue;
    const std::string alter = b.AlterColumn(t, c);
    if (alter.empty()) continue;
    auto changed = s.Exec(alter, {}, here);
    if (!changed) return Fail(changed.error());
  }
  return {};
}

// Tables made before texts compared exactly are converted once; keys that differ only in
// letter case could not be stored before, so the conversion meets no duplicates.
Status MakeCollationExact(Session& s, const TableDef& t) {
  const auto here = Location::current();
  auto collation = s.QueryText(
      "SELECT table_collation FROM information_schema.tables WHERE table_schema=DATABASE() AND "
      "table_name=:p1",
      {Value(t.name)}, 1, here);
  if (!collation) return Fail(collation.error());
  if (!collation->empty() && collation->front().front() == kMySqlCollation) {
    auto inexact = s.QueryText(
        "SELECT column_name FROM information_schema.columns WHERE table_schema=DATABASE() AND "
        "table_name=:p1 AND collation_name IS NOT NULL AND collation_name<>:p2",
        {Value(t.name), Value(kMySqlCollation)}, 1, here);
    if (!inexact) return Fail(inexact.error());
    if (inexact->empty()) return {};
  }
  auto converted = s.Exec(s.sql().ConvertToExactCollation(t), {}, here);
  if (!converted) return Fail(converted.error());
  return {};
}

}  // namespace

Status MigrateTables(Session& s, const std::vector<const TableDef*>& tables) {
  const Engine e = s.engine();
  const SqlBuilder& b = s.sql();
  const auto here = Location::current();
  for (const TableDef* t : tables) {
    std::string exists_sql, columns_sql, index_sql;
    switch (e) {
      case Engine::kSqlite:
        exists_sql = "SELECT name FROM sqlite_master WHERE type='table' AND name=:p1";
        columns_sql = "SELECT name, type, '0' FROM pragma_table_info(:p1)";
        index_sql = "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=:p1";
        break;
      case Engine::kPostgres:
        exists_sql =
            "SELECT table_name FROM information_schema.tables WHERE table_schema=current_schema() "
            "AND table_name=:p1";
        columns_sql =
            "SELECT column_name, data_type, CAST(COALESCE(character_maximum_length, 0) AS text) "
            "FROM information_schema.columns WHERE table_schema=current_schema() AND "
            "table_name=:p1";
        index_sql =
            "SELECT indexname FROM pg_indexes WHERE schemaname=current_schema() AND tablename=:p1";
        break;
      case Engine::kMySql:
        exists_sql =
            "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE() AND "
            "table_name=:p1";
        columns_sql =
            "SELECT column_name, column_type, '0' FROM information_schema.columns WHERE "
            "table_schema=DATABASE() AND table_name=:p1";
        index_sql =
            "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
            "table_schema=DATABASE() AND table_name=:p1";
        break;
      case Engine::kSqlServer:
        exists_sql = "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME=:p1";
        columns_sql =
            "SELECT COLUMN_NAME, DATA_TYPE, CAST(COALESCE(CHARACTER_MAXIMUM_LENGTH, 0) AS "
            "varchar(20)) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME=:p1";
        index_sql = "SELECT name FROM sys.indexes WHERE object_id=OBJECT_ID(:p1)";
        break;
    }
    auto exists = s.QueryText(exists_sql, {Value(t->name)}, 1, here);
    if (!exists) return Fail(exists.error());
    if (exists->empty()) {
      auto created = s.Exec(b.CreateTable(*t), {}, here);
      if (!created) return Fail(created.error());
    } else {
      if (Status columns = MigrateColumns(s, *t, columns_sql); !columns) return columns;
      if (e == Engine::kMySql) {
        if (Status exact = MakeCollationExact(s, *t); !exact) return exact;
      }
    }
    if (t->indexes.empty()) continue;
    auto indexes = s.QueryText(index_sql, {Value(t->name)}, 1, here);
    if (!indexes) return Fail(indexes.error());
    for (const IndexDef& index : t->indexes) {
      const bool present = std::any_of(indexes->begin(), indexes->end(),
                                       [&](const auto& row) { return row[0] == index.name; });
      if (present) continue;
      auto created = s.Exec(b.CreateIndex(*t, index), {}, here);
      if (!created) return Fail(created.error());
    }
  }
  return {};
}

Database::Database(Dialect dialect, const DatabaseOptions& options)
    : dialect_(std::move(dialect)), options_(options), log_(options.log) {}

Database::~Database() = default;

Database::Lease::Lease(Database& db, Connections& from)
    : db_(db), from_(from), pos_(from.pool->lease()) {
  // A server restart leaves pooled connections broken. A connection is asked whether it stands
  // (a round trip) only after a statement on it failed so, or after it lay idle (the server may
  // have gone meanwhile); under load it is lent at once. A broken one is opened again for this
  // user; if the server is still away the reconnect fails and the statement reports it.
  ConnectionState& st = state();
  if (db_.dialect_.engine == Engine::kSqlite) return;
  const bool check = st.lost || SteadyClock::now() - st.idle_since >= kIdleBeforeCheck;
  st.lost = false;
  soci::session& s = session();
  if (!check || s.is_connected()) return;
  st.ForgetAll();
  try {
    s.reconnect();
    PrepareSession(s, db_.dialect_, db_.options_);
  } catch (const std::exception&) {
  }
}
Database::Lease::~Lease() {
  state().idle_since = SteadyClock::now();
  from_.pool->give_back(pos_);
}
soci::session& Database::Lease::session() { return from_.pool->at(pos_); }
ConnectionState& Database::Lease::state() { return *from_.states[pos_]; }

Result<std::shared_ptr<Database>> Database::Open(const Dialect& dialect,
                                                 const DatabaseOptions& options) {
  if (dialect.engine == Engine::kSqlite && !dialect.file.empty()) {
    // The file holds every receipt: its owner's alone, whatever the umask. SQLite gives its
    // log and shared-memory files the mode of the database file.
    if (Status owned = MakeOwnerOnlyFile(dialect.file); !owned)
      return Fail(Unavailable(owned.error().message));
    for (std::string_view companion : {"-wal", "-shm", "-journal"})
      RestrictToOwner(dialect.file + std::string(companion)).IgnoreError();
  }
  std::shared_ptr<Database> db(new Database(dialect, options));
  db->size_ = dialect.engine == Engine::kSqlite ? 1 : std::max<size_t>(1, options.pool_size);
  try {
    db->writers_.pool = std::make_unique<soci::connection_pool>(db->size_);
    const soci::backend_factory* factory = FactoryFor(dialect.engine);
    for (size_t i = 0; i < db->size_; ++i) {
      soci::session& s = db->writers_.pool->at(i);
      s.open(*factory, dialect.connection);
      PrepareSession(s, dialect, options);
      db->writers_.states.push_back(std::make_unique<ConnectionState>());
    }
  } catch (const std::exception& e) {
    return Fail(OpenFailure(e));
  }
  auto migrated = db->Run([](Session& s) { return MigrateTables(s, AllTables()); });
  if (!migrated) return Fail(migrated.error());
  if (Status shared = db->ShareLogFlushes(); !shared) return Fail(shared.error());
  return db;
}

Status Database::Transaction(const std::function<Status(Session&)>& fn, Location loc) {
  uint64_t commit = 0;
  Status result = [&]() -> Status {
    Lease lease(*this);
    Session s(lease.session(), dialect_, log_, flush_.get(), &lease.state());
    if (Status allowed = s.WritesAllowed(); !allowed) return allowed;
    const auto start = SteadyClock::now();
    auto record = [&](std::string_view statement, const Failure& failure) {
      log_.Record(
          loc, SteadyClock::now() - start, -1, [&] { return std::string(statement); },
          failure.detail);
    };
    try {
      lease.session().begin();
    } catch (const std::exception& e) {
      Failure failure = Classify(e, lease.session(), engine());
      record("BEGIN", failure);
      return Fail(failure.error);
    }
    Status done = fn(s);
    if (!done) {
      try {
        lease.session().rollback();
      } catch (const std::exception& e) {
        record("ROLLBACK", Classify(e, lease.session(), engine()));
      }
      return done;
    }
    try {
      lease.session().commit();
      commit = NoteCommit();
    } catch (const std::exception& e) {
      Failure failure = Classify(e, lease.session(), engine());
      record("COMMIT", failure);
      // SQLite keeps the transaction open after some failed commits (a busy or full database);
      // the connection must not carry it to its next user.
      try {
        lease.session().rollback();
      } catch (const std::exception&) {
      }
      // A server whose connection broke may have committed before it went.
      if (engine() != Engine::kSqlite && failure.error.kind == ErrorKind::kUnavailable)
        return Fail(std::string(kCommitUnknownMessage), ErrorKind::kOutcomeUnknown);
      return Fail(failure.error);
    }
    return done;
  }();
  return Settle(commit, /*wrote=*/true, std::move(result));
}

std::optional<Error> Database::WritesStopped() const {
  if (!flush_) return std::nullopt;
  Status failure = flush_->Failure();
  if (failure) return std::nullopt;
  return failure.error();
}

std::optional<Error> Database::LastWriteFailure() {
  MutexLock lock(write_outcome_mu_);
  return last_write_failure_;
}

void Database::NoteWriteOutcome(const Error* failure) {
  MutexLock lock(write_outcome_mu_);
  if (failure == nullptr) {
    last_write_failure_.reset();
  } else if (failure->kind == ErrorKind::kUnavailable ||
             failure->kind == ErrorKind::kOutcomeUnknown) {
    last_write_failure_ = *failure;
  }
}

Status Database::WaitDurable(uint64_t commit) {
  if (commit == 0) return {};
  Status durable = flush_->WaitDurable(commit);
  // The commit is made and visible; whether it outlives a power cut is not known.
  if (!durable) return Fail(durable.error().message, ErrorKind::kOutcomeUnknown);
  return {};
}

Status Database::ShareLogFlushes() {
  if (dialect_.engine != Engine::kSqlite || !options_.share_log_flushes) return {};
  auto file = Run([](Session& s) {
    return s.QueryText("SELECT file FROM pragma_database_list WHERE name = 'main'", {}, 1,
                       Location::current());
  });
  if (!file) return Fail(file.error());
  // A database in memory has no log to flush.
  if (file->empty() || file->front().front().empty()) return {};
  auto log = SyncedFile::Open(file->front().front() + "-wal");
  if (!log) {
    log::Warning("commits flush the database log one by one: {}", log.error().message);
    return {};
  }
  if (auto normal = Exec("PRAGMA synchronous=NORMAL"); !normal) return Fail(normal.error());
  if (auto pages = Exec("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages)); !pages)
    return Fail(pages.error());
  flush_ = std::make_unique<SharedLogFlush>([log = std::move(*log)] { return log.Sync(); });
  // Connections with a pager of their own: one sharing the writer's cache would wait for the
  // writer's locks.
  if (auto own = SqliteConnection(dialect_.file, /*shared_cache=*/false)) {
    MoveCheckpoints(*own);
    OpenReaders(*own);
  }
  return {};
}

void Database::OpenReaders(const std::string& own) {
  auto readers = std::make_unique<Connections>();
  try {
    readers->pool = std::make_unique<soci::connection_pool>(kReaders);
    for (size_t i = 0; i < kReaders; ++i) {
      soci::session& s = readers->pool->at(i);
      s.open(*factory_sqlite3(), own);
      PrepareSession(s, dialect_, options_);
      s << "PRAGMA query_only=1";
      readers->states.push_back(std::make_unique<ConnectionState>());
    }
  } catch (const std::exception& e) {
    log::Warning("reads wait for the writing database connection: {}", e.what());
    return;
  }
  readers_ = std::move(readers);
}

void Database::MoveCheckpoints(const std::string& own) {
  std::unique_ptr<soci::session> session;
  try {
    session = std::make_unique<soci::session>(*factory_sqlite3(), own);
    PrepareSession(*session, dialect_, options_);
  } catch (const std::exception& e) {
    log::Warning("the database log is checkpointed by the commits: {}", e.what());
    return;
  }
  checkpointer_ = std::make_unique<LogCheckpointer>(
      [s = std::move(session)]() -> Result<bool> {
        try {
          int busy = 0, frames = 0, copied = 0;
          *s << "PRAGMA wal_checkpoint(PASSIVE)", soci::into(busy), soci::into(frames),
              soci::into(copied);
          return busy == 0 && copied == frames;
        } catch (const std::exception& e) {
          return Fail(Classify(e, *s, Engine::kSqlite).error);
        }
      },
      kCommitsPerCheckpoint);
}

Result<std::shared_ptr<Database>> DatabaseHolder::GetDatabase() {
  MutexLock lock(once_mu_);
  if (db_) return db_;
  auto dialect = getDialect(settings_);
  if (!dialect) return Fail(dialect.error());
  auto db = Database::Open(*dialect, options_);
  if (!db) return Fail(db.error());
  db_ = *db;
  return db_;
}

}  // namespace kvitra::db
