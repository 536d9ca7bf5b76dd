// The shared database handle and the row operations the other modules use.
//
// A Database is opened once per process by a DatabaseHolder (owned by the process's shared
// state). SQLite runs on exactly one connection, so every statement passes through it one at a
// time; the server engines use a small pool. Every value is bound as a parameter. Library
// exceptions end here and become Errors; a lookup that finds nothing is ErrorKind::kNotFound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/settings.h"
#include "core/version.h"
#include "db/dialect.h"
#include "db/entities.h"
#include "db/failure.h"
#include "db/log_checkpointer.h"
#include "db/schema.h"
#include "db/shared_log_flush.h"
#include "db/statement_log.h"

namespace soci {
class connection_pool;
class session;
}  // namespace soci

namespace kvitra::db {

inline constexpr std::string_view kNotFoundMessage = "record not found";

// What the pool keeps beside one connection: its prepared statements and its health (database.cpp).
struct ConnectionState;

using Location = std::source_location;

// One connection, held for a unit of work (one statement, or a whole transaction).
class Session {
 public:
  // `flush`, when given, stops every write once a flush of the log has failed; `state` keeps
  // statements prepared on this connection for its next users.
  Session(soci::session& s, const Dialect& dialect, const StatementLog& log,
          const SharedLogFlush* flush = nullptr, ConnectionState* state = nullptr)
      : session_(s), sql_(dialect.engine), log_(log), flush_(flush), state_(state) {}

  Engine engine() const { return sql_.engine(); }
  const SqlBuilder& sql() const { return sql_; }

  // Inserts the row. A generated key that was 0 is assigned by the database and written back.
  template <class E>
  Status Insert(E& row, Location loc = Location::current()) {
    const auto& s = SchemaOf<E>();
    auto id = InsertValues(s.def(), s.ToValues(row), loc);
    if (!id) return Fail(id.error());
    if (*id) {
      const auto& cols = s.def().columns;
      for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].generated) s.Set(row, i, Value(**id));
    }
    return {};
  }

  // Inserts many rows with up to `per_statement` rows in each statement.
  template <class E>
  Status InsertBatch(const std::vector<E>& rows, size_t per_statement = 1000,
                     Location loc = Location::current()) {
    const auto& s = SchemaOf<E>();
    std::vector<std::vector<Value>> values;
    values.reserve(rows.size());
    for (const auto& r : rows) values.push_back(s.ToValues(r));
    return InsertMany(s.def(), values, per_statement, loc);
  }

  // Updates every column of the row found by its primary key; the number of rows changed.
  template <class E>
  Result<uint64_t> Update(const E& row, Location loc = Location::current()) {
    const auto& s = SchemaOf<E>();
    return UpdateValues(s.def(), s.ToValues(row), loc);
  }

  // Inserts the row, or updates it when its primary key exists.
  template <class E>
  Status Upsert(const E& row, Location loc = Location::current()) {
    const auto& s = SchemaOf<E>();
    return UpsertValues(s.def(), s.ToValues(row), loc);
  }

  template <class E>
  Result<uint64_t> Delete(const Where& where, Location loc = Location::current()) {
    return Exec(sql_.Delete(SchemaOf<E>().def(), where), where.args, loc);
  }

  template <class E>
  Result<std::vector<E>> Select(const Query& q = {}, Location loc = Location::current()) {
    const auto& s = SchemaOf<E>();
    auto rows = SelectValues(s.def(), q, loc);
    if (!rows) return Fail(rows.error());
    std::vector<E> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(s.FromValues(r));
    return out;
  }

  // The first row the query finds; kNotFound when there is none.
  template <class E>
  Result<E> First(Query q, Location loc = Location::current()) {
    const auto& s = SchemaOf<E>();
    q.limit = 1;
    auto rows = SelectValues(s.def(), q, loc, /*missing_is_error=*/true);
    if (!rows) return Fail(rows.error());
    return s.FromValues(rows->front());
  }

  template <class E>
  Result<uint64_t> Count(const Where& where = {}, Location loc = Location::current()) {
    return CountRows(sql_.Count(SchemaOf<E>().def(), where), where.args, loc);
  }

  // Locks the rows the query finds until the transaction ends, so that values read (from
  // memory) after it and then written are never older than another transaction's write of
  // those rows. SQLite runs one transaction at a time on its one connection: nothing to lock.
  template <class E>
  Status LockRows(Query q, Location loc = Location::current()) {
    if (engine() == Engine::kSqlite) return {};
    q.for_update = true;
    auto rows = Select<E>(q, loc);
    if (!rows) return Fail(rows.error());
    return {};
  }

  // Any statement, with ? for each argument; the number of rows affected.
  Result<uint64_t> Exec(std::string_view sql, const std::vector<Value>& args = {},
                        Location loc = Location::current());

  // The untyped forms behind the templates.
  Result<std::optional<int64_t>> InsertValues(const TableDef& t, const std::vector<Value>& row,
                                              Location loc);
  Status InsertMany(const TableDef& t, const std::vector<std::vector<Value>>& rows,
                    size_t per_statement, Location loc);
  Result<uint64_t> UpdateValues(const TableDef& t, const std::vector<Value>& row, Location loc);
  Status UpsertValues(const TableDef& t, const std::vector<Value>& row, Location loc);
  Result<std::vector<RowValues>> SelectValues(const TableDef& t, const Query& q, Location loc,
                                              bool missing_is_error = false);
  Result<uint64_t> CountRows(const std::string& sql, const std::vector<Value>& args, Location loc);
  // Text values of a one-column query (schema inspection).
  Result<std::vector<std::vector<std::string>>> QueryText(const std::string& sql,
                                                          const std::vector<Value>& args,
                                                          size_t columns, Location loc);

  soci::session& raw() { return session_; }

  // True once a statement other than a query ran on this session.
  bool wrote() const { return wrote_; }

  // Fails while writes are stopped after a failed flush of the log.
  Status WritesAllowed() const;

 private:
  // Runs one statement with :pN placeholders; returns affected rows.
  Result<uint64_t> Run(const std::string& sql, const std::vector<Value>& args, Location loc);
  Failure Classified(const std::exception& e);
  void Record(const Location& loc, std::chrono::nanoseconds elapsed, const std::string& sql,
              const std::vector<Value>& args, int64_t rows,
              const std::optional<Failure>& failure) const;

  soci::session& session_;
  SqlBuilder sql_;
  const StatementLog& log_;
  const SharedLogFlush* flush_;
  ConnectionState* state_;
  bool wrote_ = false;
};

struct DatabaseOptions {
  StatementLogOptions log = StatementLogOptions::ForBuildMode(kBuildMode);
  size_t pool_size = 8;        // server engines; SQLite always uses one connection
  int busy_timeout_ms = 5000;  // SQLite: wait this long for a file another process locked
  // SQLite: flush the write-ahead log outside the connection, one flush for the commits made
  // meanwhile (see SharedLogFlush); off, every commit flushes while holding the connection.
  bool share_log_flushes = true;
};

class Database {
 public:
  // Opens the connection(s) and brings every table up to date.
  static Result<std::shared_ptr<Database>> Open(const Dialect& dialect,
                                                const DatabaseOptions& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const Dialect& dialect() const { return dialect_; }
  Engine engine() const { return dialect_.engine; }

  // Runs fn on one connection (waiting for a free one). What fn wrote is on disk when Run
  // returns; when that cannot be confirmed the result is kOutcomeUnknown.
  template <class F>
  auto Run(F&& fn) -> decltype(fn(std::declval<Session&>())) {
    uint64_t commit = 0;
    bool wrote = false;
    auto result = [&] {
      Lease lease(*this);
      Session s(lease.session(), dialect_, log_, flush_.get(), &lease.state());
      auto r = fn(s);
      wrote = s.wrote();
      if (wrote) commit = NoteCommit();
      return r;
    }();
    return Settle(commit, wrote, std::move(result));
  }

  // Runs fn, which only reads, on a connection kept for reading when there are such (SQLite
  // with its own log flushes: readers see every commit made so far without waiting for the
  // one writing connection); otherwise as Run.
  template <class F>
  auto Read(F&& fn) -> decltype(fn(std::declval<Session&>())) {
    if (!readers_) return Run(std::forward<F>(fn));
    Lease lease(*this, *readers_);
    Session s(lease.session(), dialect_, log_, nullptr, &lease.state());
    return fn(s);
  }

  // Runs fn inside a transaction on one connection: committed when fn succeeds, rolled back
  // when it fails. Use only the given session inside fn. A commit that may or may not have been
  // made (its flush failed, or the server's connection broke while committing) is
  // kOutcomeUnknown.
  Status Transaction(const std::function<Status(Session&)>& fn, Location loc = Location::current());

  // Commits made and not yet known to be on disk (SQLite sharing flushes; otherwise 0).
  uint64_t UnflushedCommits() { return flush_ ? flush_->Unflushed() : 0; }

  // Set once a flush of the log failed: every later write fails until the program restarts,
  // and what was committed since the last good flush may not outlive a power cut.
  std::optional<Error> WritesStopped() const;
  // The failure of the last write when the database or its disk failed it; cleared by the
  // next write that succeeds.
  std::optional<Error> LastWriteFailure() EXCLUDES(write_outcome_mu_);

  // One-statement shortcuts.
  template <class E>
  Status Insert(E& row, Location loc = Location::current()) {
    return Run([&](Session& s) { return s.Insert(row, loc); });
  }
  template <class E>
  Status InsertBatch(const std::vector<E>& rows, size_t per_statement = 1000,
                     Location loc = Location::current()) {
    return Run([&](Session& s) { return s.InsertBatch(rows, per_statement, loc); });
  }
  template <class E>
  Result<uint64_t> Update(const E& row, Location loc = Location::current()) {
    return Run([&](Session& s) { return s.Update(row, loc); });
  }
  template <class E>
  Status Upsert(const E& row, Location loc = Location::current()) {
    return Run([&](Session& s) { return s.Upsert(row, loc); });
  }
  template <class E>
  Result<uint64_t> Delete(const Where& where, Location loc = Location::current()) {
    return Run([&](Session& s) { return s.template Delete<E>(where, loc); });
  }
  template <class E>
  Result<std::vector<E>> Select(const Query& q = {}, Location loc = Location::current()) {
    return Read([&](Session& s) { return s.template Select<E>(q, loc); });
  }
  template <class E>
  Result<E> First(const Query& q, Location loc = Location::current()) {
    return Read([&](Session& s) { return s.template First<E>(q, loc); });
  }
  template <class E>
  Result<uint64_t> Count(const Where& where = {}, Location loc = Location::current()) {
    return Read([&](Session& s) { return s.template Count<E>(where, loc); });
  }
  Result<uint64_t> Exec(std::string_view sql, const std::vector<Value>& args = {},
                        Location loc = Location::current()) {
    return Run([&](Session& s) { return s.Exec(sql, args, loc); });
  }

 private:
  // Connections lent one user at a time, with what is kept beside each (by position; declared
  // after the pool, the states are dropped before it).
  struct Connections {
    std::unique_ptr<soci::connection_pool> pool;
    std::vector<std::unique_ptr<ConnectionState>> states;
  };

  class Lease {
   public:
    explicit Lease(Database& db) : Lease(db, db.writers_) {}
    Lease(Database& db, Connections& from);
    ~Lease();
    soci::session& session();
    ConnectionState& state();

   private:
    Database& db_;
    Connections& from_;
    size_t pos_;
  };

  Database(Dialect dialect, const DatabaseOptions& options);

  // Switches SQLite to flushing outside the connection when the options ask for it.
  Status ShareLogFlushes();
  // SQLite: opens the connections that Read uses, each with a cache of its own and refusing
  // writes. Without them every read waits for the writing connection.
  void OpenReaders(const std::string& own);
  // Starts the checkpoint thread on a connection of its own (log_checkpointer.h); without it
  // the commits checkpoint as SQLite does by default.
  void MoveCheckpoints(const std::string& own);
  // The number of the commit just made on the held connection; 0 when commits flush
  // themselves.
  uint64_t NoteCommit() {
    if (checkpointer_) checkpointer_->NoteCommit();
    return flush_ ? flush_->NoteCommit() : 0;
  }
  Status WaitDurable(uint64_t commit);
  void NoteWriteOutcome(const Error* failure) EXCLUDES(write_outcome_mu_);

  // Waits for the commit to be on disk and remembers how a unit that wrote ended.
  template <class R>
  R Settle(uint64_t commit, bool wrote, R result) {
    if (Status durable = WaitDurable(commit); !durable && result) result = Fail(durable.error());
    if (wrote) NoteWriteOutcome(result ? nullptr : &result.error());
    return result;
  }

  Dialect dialect_;
  DatabaseOptions options_;
  StatementLog log_;
  Connections writers_;
  std::unique_ptr<Connections> readers_;  // set once at opening, before any other user
  size_t size_ = 1;
  std::unique_ptr<SharedLogFlush> flush_;          // set once at opening, before any other user
  std::unique_ptr<LogCheckpointer> checkpointer_;  // likewise; SQLite with shared flushes only
  Mutex write_outcome_mu_;
  std::optional<Error> last_write_failure_ GUARDED_BY(write_outcome_mu_);
};

// Brings the tables up to date: creates missing ones, adds missing columns, widens columns
// whose type or size differs where the engine can. Nothing is dropped.
Status MigrateTables(Session& s, const std::vector<const TableDef*>& tables);

// The once-only guard of the shared handle. The first successful GetDatabase opens the
// database and keeps it for the holder's life; a failed one keeps nothing, so the next call
// tries again. Settings are read only while no handle exists.
class DatabaseHolder {
 public:
  explicit DatabaseHolder(SettingsSource settings, DatabaseOptions options = {})
      : settings_(std::move(settings)), options_(std::move(options)) {}

  Result<std::shared_ptr<Database>> GetDatabase() EXCLUDES(once_mu_);

 private:
  SettingsSource settings_;
  DatabaseOptions options_;
  Mutex once_mu_;  // the once-only guard
  std::shared_ptr<Database> db_ GUARDED_BY(once_mu_);
};

}  // namespace kvitra::db
