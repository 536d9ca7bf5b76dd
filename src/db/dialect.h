// Engines, the connection each driver name gets, and the SQL text each engine needs. Every
// statement is derived from a table description (schema.h); values always travel as bound
// parameters (:p1, :p2, ...), never inside the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "db/schema.h"

namespace kvitra::db {

enum class Engine { kSqlite, kMySql, kSqlServer, kPostgres };

// The four driver names, in the order they are compared (and listed as supported).
inline constexpr std::string_view kDriverNames[] = {"QSQLITE", "QMYSQL", "QSQLSERVER", "QPSQL"};

struct Dialect {
  Engine engine = Engine::kSqlite;
  std::string backend;     // SOCI backend: sqlite3, mysql, odbc, postgresql
  std::string connection;  // SOCI connect string, every value quoted for its backend
  std::string file;        // SQLite: the database file
};

// The engine and connection for the current settings.
Result<Dialect> getDialect(const SettingsSource& settings);
// Same, from settings already read.
Result<Dialect> DialectFor(const DbSettings& db, const std::string& work_dir);

// Connect-string quoting per backend (exposed for tests).
std::string PercentEncode(std::string_view value);   // every byte but A-Z a-z 0-9 - . _ ~
std::string QuoteSociMysql(std::string_view value);  // 'v' with \ and ' escaped
std::string QuoteOdbc(std::string_view value);       // {v} with } doubled

// A condition on a table: SQL text with ? for each argument; identifiers in double quotes
// ("vatPayer") work on every engine.
struct Where {
  Where() = default;
  Where(std::string c, std::vector<Value> a = {}) : condition(std::move(c)), args(std::move(a)) {}
  std::string condition;  // empty: every row
  std::vector<Value> args;
};

// `column` (quoted) equal to one of `values`: "\"id\" IN (?,?,...)". `values` is not empty.
Where InList(std::string_view column, std::vector<Value> values);

struct Query {
  Query() = default;
  explicit Query(Where where)
      : condition(std::move(where.condition)), args(std::move(where.args)) {}
  Query(std::string c, std::vector<Value> a = {}) : condition(std::move(c)), args(std::move(a)) {}
  std::string condition;
  std::vector<Value> args;
  std::string order_by;  // e.g. "\"createddate\" DESC"
  std::optional<uint64_t> limit;
  uint64_t offset = 0;
  bool for_update = false;  // lock the rows read until the transaction ends
};

// Texts compare exactly on every engine, as they do on SQLite: "Till7-Sale-0001" and
// "TILL7-SALE-0001" are two retry keys, two ids. MySQL's and SQL Server's usual collations
// ignore letter case, so their tables and text columns name a binary one.
inline constexpr std::string_view kMySqlCollation = "utf8mb4_bin";
inline constexpr std::string_view kSqlServerCollation = "Latin1_General_100_BIN2";

// SQL text built for one engine from the table descriptions.
class SqlBuilder {
 public:
  explicit SqlBuilder(Engine engine) : engine_(engine) {}
  Engine engine() const { return engine_; }

  std::string Quote(std::string_view identifier) const;
  std::string ColumnType(const ColumnDef& c) const;
  std::string ColumnDdl(const ColumnDef& c) const;  // name, type, default
  std::string CreateTable(const TableDef& t) const;
  std::string AddColumn(const TableDef& t, const ColumnDef& c) const;
  std::string AlterColumn(const TableDef& t, const ColumnDef& c) const;  // empty: not possible
  std::string CreateIndex(const TableDef& t, const IndexDef& index) const;
  // MySQL: the table and all its text columns to utf8mb4 with kMySqlCollation.
  std::string ConvertToExactCollation(const TableDef& t) const;

  // INSERT of `rows` rows of the given columns; with `returning` the generated key comes back
  // (engines that return it from the statement itself).
  std::string Insert(const TableDef& t, std::span<const size_t> columns, size_t rows,
                     bool returning) const;
  std::string Upsert(const TableDef& t, std::span<const size_t> columns) const;
  std::string UpdateByKey(const TableDef& t) const;  // non-key columns, then key columns
  std::string Delete(const TableDef& t, const Where& where) const;
  std::string Count(const TableDef& t, const Where& where) const;
  std::string Select(const TableDef& t, const Query& q) const;
  // Expression that reads a column back in the form the reader expects.
  std::string SelectExpr(const ColumnDef& c) const;

  // The value as it is bound for a column of this type on this engine.
  Value Bind(const ColumnDef& c, const Value& v) const;
  // Text form of a date-time as stored on this engine.
  std::string FormatDateTime(TimePoint t) const;

  // Largest number of rows per multi-row INSERT for a table of `columns` columns.
  size_t MaxRowsPerInsert(size_t columns, size_t wanted) const;

 private:
  Engine engine_;
};

// ? placeholders outside quotes become :p<first>, :p<first+1>, ...
std::string NumberPlaceholders(std::string_view sql, int first = 1);

// Reads a stored date-time: "2006-01-02 15:04:05[.fraction][Z|±hh[:mm]]" (also with "T");
// without a zone the text is local time.
std::optional<TimePoint> ParseDateTime(std::string_view text);

// SOCI's connect string for the SQLite file, with or without a cache shared among the
// process's connections to it.
Result<std::string> SqliteConnection(const std::string& file, bool shared_cache);

}  // namespace kvitra::db
