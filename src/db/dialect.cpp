/*
 * Turns database settings into an engine, a SOCI backend name and a connection string, then builds
 * the SQL text for that engine. SqlBuilder holds no connection and runs nothing: its methods
 * return strings, with row values left as :p1, :p2 and so on, so whoever binds must supply values
 * in the order the method numbered them. Caller-written conditions use ? and pass through
 * NumberPlaceholders to get the same names. Times leave as text through FormatDateTime, SelectExpr
 * asks the server engines for text, and ParseDateTime reads such text back into a TimePoint.
 */
#include "db/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "core/platform.h"

namespace kvitra::db {
namespace {

// Escapes both the quote and the backslash: it's\x becomes 'it\'s\\x'. Escaping only the quote
// would let a value ending in a backslash swallow the closing quote.
std::string QuoteWithBackslash(std::string_view value) {
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '\'';
  return out;
}

std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads exactly `digits` decimal digits and moves pos past them. A missing or non-digit character
// gives -1, with pos left on it, so callers test the sign before they use the number or look at
// the next character.
int ParseInt(std::string_view s, size_t& pos, int digits) {
  int v = 0;
  for (int i = 0; i < digits; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return -1;
    v = v * 10 + (s[pos] - '0');
  }
  return v;
}

}  // namespace

std::string PercentEncode(std::string_view value) {
  std::string out;
  // The byte must be unsigned: isalnum is undefined for negative values, which UTF-8 bytes would
  // be where char is signed. It also keeps the escape to two hex digits. For example, "a=b c"
  // becomes "a%3Db%20c".
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}
std::string QuoteSociMysql(std::string_view value) { return QuoteWithBackslash(value); }

// Inside braces an ODBC value may hold semicolons and equals signs, and only a closing brace must
// be doubled: a}b;c becomes {a}}b;c}.
std::string QuoteOdbc(std::string_view value) {
  std::string out = "{";
  for (char ch : value) {
    out += ch;
    if (ch == '}') out += '}';
  }
  out += '}';
  return out;
}

// Picks the engine by the position of the driver name in kDriverNames, so reordering that array
// would silently connect to a different engine. The match is exact, case included. Nothing is
// opened here; a failure means an unknown driver or a SQLite path that no connection string can
// carry.
Result<Dialect> DialectFor(const DbSettings& db, const std::string& work_dir) {
  Dialect d;
  if (db.Driver == kDriverNames[0]) {
    d.engine = Engine::kSqlite;
    d.backend = "sqlite3";
    // The plain path is kept beside the connection string because the string may wrap it in quotes
    // and options.
    d.file = JoinPath(work_dir, db.Name);
    auto conn = SqliteConnection(d.file, /*shared_cache=*/true);
    if (!conn) return Fail(conn.error());
    d.connection = *conn;
  } else if (db.Driver == kDriverNames[1]) {
    d.engine = Engine::kMySql;
    d.backend = "mysql";
    // Each text value goes through QuoteSociMysql, since a space in a password would otherwise end
    // the value and start a new option.
    d.connection = fmt::format("host={} port={} db={} user={} password={} charset=utf8mb4",
                               QuoteSociMysql(db.Host), db.Port, QuoteSociMysql(db.Name),
                               QuoteSociMysql(db.User), QuoteSociMysql(db.Pass));
  } else if (db.Driver == kDriverNames[2]) {
    d.engine = Engine::kSqlServer;
    d.backend = "odbc";
    d.connection = fmt::format(
        "DRIVER={{FreeTDS}};SERVER={};PORT={};DATABASE={};UID={};PWD={};TDS_Version=7.4;"
        "ClientCharset=UTF-8;",
        QuoteOdbc(db.Host), db.Port, QuoteOdbc(db.Name), QuoteOdbc(db.User), QuoteOdbc(db.Pass));
  } else if (db.Driver == kDriverNames[3]) {
    d.engine = Engine::kPostgres;
    d.backend = "postgresql";
    // The SOCI backend re-splits keyword=value strings on spaces and '=' even inside quotes, so
    // the values travel percent-encoded in libpq's URI form. The URI holds exactly one '=' (the
    // connect_timeout option), which the backend's split leaves as it was.
    const std::string host =
        db.Host.find(':') != std::string::npos ? "[" + db.Host + "]" : PercentEncode(db.Host);
    d.connection =
        fmt::format("postgresql://{}:{}@{}:{}/{}?connect_timeout=10", PercentEncode(db.User),
                    PercentEncode(db.Pass), host, db.Port, PercentEncode(db.Name));
  } else {
    return Fail(db.Driver + " driver is not supported");
  }
  return d;
}

// Reads the settings afresh on each call and passes their error on unchanged. WorkDir matters only
// to SQLite, where the database file is placed under it.
Result<Dialect> getDialect(const SettingsSource& settings) {
  auto s = settings.GetSettings();
  if (!s) return Fail(s.error());
  return DialectFor(s->Database, s->General.WorkDir);
}

// A double quote inside the name is doubled, so a"b becomes "a""b". Quoting also lets reserved
// words serve as names, and it makes PostgreSQL keep the case as written, so every statement on a
// table has to quote its names the same way.
std::string SqlBuilder::Quote(std::string_view identifier) const {
  // MySQL sessions run with ANSI_QUOTES, so double quotes name identifiers everywhere.
  std::string out = "\"";
  for (char ch : identifier) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

std::string SqlBuilder::ColumnType(const ColumnDef& c) const {
  // A text key without a size still gets a bound of 255, because MySQL and SQL Server cannot use
  // their unbounded text types as a plain key column. always_text overrides both the size and the
  // key rule. SQLite ignores sizes altogether.
  const bool bounded = c.size > 0 || c.key;
  const int size = c.size > 0 ? c.size : 255;
  switch (engine_) {
    case Engine::kSqlite:
      switch (c.type) {
        case ColumnType::kText:
          return "text";
        case ColumnType::kBool:
          return "numeric";
        case ColumnType::kDateTime:
          return "datetime";
        default:
          // The type has to be exactly integer here: SQLite accepts AUTOINCREMENT on no other type
          // name.
          return "integer";
      }
    case Engine::kPostgres:
      switch (c.type) {
        case ColumnType::kText:
          return c.always_text || !bounded ? "text" : fmt::format("varchar({})", size);
        case ColumnType::kBool:
          return "boolean";
        case ColumnType::kDateTime:
          return "timestamp with time zone";
        case ColumnType::kInt32:
          return "integer";
        default:
          // bigserial brings its own sequence, which is why ColumnDdl adds no clause for a
          // generated column on PostgreSQL.
          return c.generated ? "bigserial" : "bigint";
      }
    case Engine::kMySql:
      switch (c.type) {
        case ColumnType::kText:
          // longtext: receipts can exceed the 64 KiB of MySQL's plain text type.
          return c.always_text || !bounded ? "longtext" : fmt::format("varchar({})", size);
        case ColumnType::kBool:
          return "tinyint(1)";
        case ColumnType::kDateTime:
          return "datetime(6)";
        case ColumnType::kInt32:
          return "int";
        case ColumnType::kInt64:
          return "bigint";
        default:
          return "bigint unsigned";
      }
    case Engine::kSqlServer:
      switch (c.type) {
        case ColumnType::kText:
          return c.always_text || !bounded ? "nvarchar(max)" : fmt::format("nvarchar({})", size);
        case ColumnType::kBool:
          return "bit";
        case ColumnType::kDateTime:
          return "datetimeoffset";
        case ColumnType::kInt32:
          return "int";
        default:
          return "bigint";
      }
  }
  return "text";
}

std::string SqlBuilder::ColumnDdl(const ColumnDef& c) const {
  std::string out = Quote(c.name) + " " + ColumnType(c);
  if (engine_ == Engine::kSqlServer && c.type == ColumnType::kText)
    out += " COLLATE " + std::string(kSqlServerCollation);
  if (c.generated) {
    if (engine_ == Engine::kSqlite) out += " PRIMARY KEY AUTOINCREMENT";
    if (engine_ == Engine::kMySql) out += " AUTO_INCREMENT";
    if (engine_ == Engine::kSqlServer) out += " IDENTITY(1,1)";
  }
  // The default goes into the statement as written, neither quoted nor bound, so a text default
  // must carry its own quotes.
  if (c.default_value) out += fmt::format(" DEFAULT {}", *c.default_value);
  return out;
}

std::string SqlBuilder::CreateTable(const TableDef& t) const {
  std::vector<std::string> parts;
  bool inline_key = false;
  for (const auto& c : t.columns) {
    parts.push_back(ColumnDdl(c));
    // SQLite has already declared the generated column as the primary key in ColumnDdl, and a
    // table may have only one such declaration. The separate clause below is therefore left out.
    if (c.generated && engine_ == Engine::kSqlite) inline_key = true;
  }
  if (!inline_key) {
    std::vector<std::string> keys;
    for (size_t i : t.KeyIndexes()) keys.push_back(Quote(t.columns[i].name));
    if (!keys.empty()) parts.push_back("PRIMARY KEY (" + Join(keys, ",") + ")");
  }
  // The constraint name is built from table and column, so column user_id of table orders gives
  // fk_orders_user_id. The server engines check the referenced table when the statement runs, so
  // that table has to be created first.
  for (const auto& fk : t.foreign_keys) {
    parts.push_back(fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({})",
                                Quote("fk_" + t.name + "_" + fk.column), Quote(fk.column),
                                Quote(fk.ref_table), Quote(fk.ref_column)));
  }
  std::string sql = "CREATE TABLE " + Quote(t.name) + " (" + Join(parts, ",") + ")";
  if (engine_ == Engine::kMySql)
    sql += " DEFAULT CHARSET=utf8mb4 COLLATE=" + std::string(kMySqlCollation);
  return sql;
}

// MySQL syntax only. CONVERT TO rewrites the text columns a table already has, whereas changing
// the table's default would affect only columns added later.
std::string SqlBuilder::ConvertToExactCollation(const TableDef& t) const {
  return "ALTER TABLE " + Quote(t.name) + " CONVERT TO CHARACTER SET utf8mb4 COLLATE " +
         std::string(kMySqlCollation);
}

// There is no IF NOT EXISTS, so the statement fails when the index is already there; the caller
// has to check first.
std::string SqlBuilder::CreateIndex(const TableDef& t, const IndexDef& index) const {
  std::vector<std::string> columns;
  for (const std::string& c : index.columns) columns.push_back(Quote(c));
  return "CREATE INDEX " + Quote(index.name) + " ON " + Quote(t.name) + " (" + Join(columns, ",") +
         ")";
}

std::string SqlBuilder::AddColumn(const TableDef& t, const ColumnDef& c) const {
  ColumnDef plain = c;  // an added column cannot join the existing key
  plain.key = false;
  // Clearing this drops the identity clauses and turns PostgreSQL's bigserial into bigint.
  plain.generated = false;
  const char* add = engine_ == Engine::kSqlServer ? " ADD " : " ADD COLUMN ";
  return "ALTER TABLE " + Quote(t.name) + add + ColumnDdl(plain);
}

// Returns an empty string when the engine cannot do the change, so the caller must test for that
// before running the result.
std::string SqlBuilder::AlterColumn(const TableDef& t, const ColumnDef& c) const {
  ColumnDef plain = c;
  plain.generated = false;
  plain.default_value.reset();
  switch (engine_) {
    case Engine::kSqlite:
      return "";  // SQLite cannot change a column in place
    case Engine::kPostgres: {
      std::string type = ColumnType(plain);
      if (type == "bigserial") type = "bigint";
      return "ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.name) + " TYPE " + type;
    }
    case Engine::kMySql:
      // Uses the full definition, not the reduced copy: MODIFY COLUMN replaces everything about
      // the column, so a missing AUTO_INCREMENT or DEFAULT would be lost.
      return "ALTER TABLE " + Quote(t.name) + " MODIFY COLUMN " + ColumnDdl(c);
    case Engine::kSqlServer:
      // Without COLLATE the column would fall back to the database's collation.
      return "ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.name) + " " +
             ColumnType(plain) +
             (c.type == ColumnType::kText ? " COLLATE " + std::string(kSqlServerCollation) : "");
  }
  return "";
}

// `columns` holds positions in t.columns and fixes both the name order and the binding order.
// Parameters are numbered row after row: two rows of two columns give (:p1,:p2),(:p3,:p4). With
// `returning`, SQL Server and PostgreSQL hand back the generated key as a result row; for SQLite
// and MySQL nothing is added, and the key must be obtained another way.
std::string SqlBuilder::Insert(const TableDef& t, std::span<const size_t> columns, size_t rows,
                               bool returning) const {
  std::vector<std::string> names;
  for (size_t i : columns) names.push_back(Quote(t.columns[i].name));
  std::string sql;
  // SQL Server refuses a given value for an identity column unless IDENTITY_INSERT is on for the
  // table. It can be on for only one table per session, so the same text switches it off again
  // after the insert.
  const bool explicit_identity =
      engine_ == Engine::kSqlServer &&
      std::any_of(columns.begin(), columns.end(), [&](size_t i) { return t.columns[i].generated; });
  if (explicit_identity) sql += "SET IDENTITY_INSERT " + Quote(t.name) + " ON; ";
  sql += "INSERT INTO " + Quote(t.name) + " (" + Join(names, ",") + ")";
  // OUTPUT has to stand between the column list and VALUES, while PostgreSQL's RETURNING comes at
  // the end, hence the two separate places.
  const bool output_id = returning && engine_ == Engine::kSqlServer;
  if (output_id) {
    for (const auto& c : t.columns)
      if (c.generated) sql += " OUTPUT INSERTED." + Quote(c.name);
  }
  sql += " VALUES ";
  int n = 1;
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ",";
    sql += "(";
    for (size_t k = 0; k < columns.size(); ++k) sql += fmt::format("{}:p{}", k ? "," : "", n++);
    sql += ")";
  }
  if (returning && engine_ == Engine::kPostgres) {
    for (const auto& c : t.columns)
      if (c.generated) sql += " RETURNING " + Quote(c.name);
  }
  if (explicit_identity) sql += "; SET IDENTITY_INSERT " + Quote(t.name) + " OFF";
  return sql;
}

// Each value is bound once, in the order of `columns`; the update part refers to the incoming row
// through VALUES(), s. or excluded. instead of binding again. Key columns go to `keys` and are
// never updated. At least one key column must be among `columns`, as it decides whether the row
// exists.
std::string SqlBuilder::Upsert(const TableDef& t, std::span<const size_t> columns) const {
  std::vector<std::string> keys, sets, names, params;
  int n = 1;
  for (size_t i : columns) {
    const auto& c = t.columns[i];
    const std::string q = Quote(c.name);
    names.push_back(q);
    params.push_back(fmt::format(":p{}", n++));
    if (c.key) {
      keys.push_back(q);
    } else if (engine_ == Engine::kMySql) {
      sets.push_back(q + "=VALUES(" + q + ")");
    } else if (engine_ == Engine::kSqlServer) {
      sets.push_back("t." + q + "=s." + q);
    } else {
      sets.push_back(q + "=excluded." + q);
    }
  }
  const std::string table = Quote(t.name);
  switch (engine_) {
    case Engine::kMySql:
      // MySQL needs at least one assignment after UPDATE. When all columns are keys, setting the
      // first key to itself leaves the row as it was.
      if (sets.empty()) sets.push_back(keys.front() + "=" + keys.front());
      return "INSERT INTO " + table + " (" + Join(names, ",") + ") VALUES (" + Join(params, ",") +
             ") ON DUPLICATE KEY UPDATE " + Join(sets, ",");
    case Engine::kSqlServer: {
      std::vector<std::string> on, src;
      // The parameters become a one-row source, such as SELECT :p1 AS "id",:p2 AS "name", so the
      // match, the update and the insert can all name its columns. HOLDLOCK keeps the looked-up
      // key range locked, so two sessions cannot both find the row missing and both insert it.
      for (size_t k = 0; k < names.size(); ++k) src.push_back(params[k] + " AS " + names[k]);
      for (const auto& k : keys) on.push_back("t." + k + "=s." + k);
      std::vector<std::string> svals;
      for (const auto& nm : names) svals.push_back("s." + nm);
      std::string sql = "MERGE INTO " + table + " WITH (HOLDLOCK) AS t USING (SELECT " +
                        Join(src, ",") + ") AS s ON " + Join(on, " AND ");
      if (!sets.empty()) sql += " WHEN MATCHED THEN UPDATE SET " + Join(sets, ",");
      // The final semicolon is part of the statement: SQL Server rejects a MERGE without it.
      return sql + " WHEN NOT MATCHED THEN INSERT (" + Join(names, ",") + ") VALUES (" +
             Join(svals, ",") + ");";
    }
    default: {
      std::string sql = "INSERT INTO " + table + " (" + Join(names, ",") + ") VALUES (" +
                        Join(params, ",") + ") ON CONFLICT (" + Join(keys, ",") + ") DO ";
      // DO NOTHING covers a table made only of keys, where an existing row already equals the new
      // one.
      return sql + (sets.empty() ? "NOTHING" : "UPDATE SET " + Join(sets, ","));
    }
  }
}

// Numbers the non-key columns first and the keys after them, which need not be the table's column
// order. With key id and columns name and age the result is SET "name"=:p1,"age"=:p2 WHERE
// "id"=:p3, so values bound in plain column order would land in the wrong places. The table needs
// at least one column of each kind.
std::string SqlBuilder::UpdateByKey(const TableDef& t) const {
  std::vector<std::string> sets, keys;
  int n = 1;
  for (const auto& c : t.columns)
    if (!c.key) sets.push_back(fmt::format("{}=:p{}", Quote(c.name), n++));
  for (const auto& c : t.columns)
    if (c.key) keys.push_back(fmt::format("{}=:p{}", Quote(c.name), n++));
  return "UPDATE " + Quote(t.name) + " SET " + Join(sets, ",") + " WHERE " + Join(keys, " AND ");
}

// Three values for id give "id IN (?,?,?)". The list must hold at least one value, because the
// first placeholder is written without looking. The column name is copied as given, so any quoting
// is up to the caller.
Where InList(std::string_view column, std::vector<Value> values) {
  std::string condition(column);
  condition += " IN (?";
  for (size_t i = 1; i < values.size(); ++i) condition += ",?";
  condition += ")";
  return Where(std::move(condition), std::move(values));
}

// An empty condition leaves out WHERE, so the statement then removes every row of the table.
std::string SqlBuilder::Delete(const TableDef& t, const Where& where) const {
  std::string sql = "DELETE FROM " + Quote(t.name);
  if (!where.condition.empty()) sql += " WHERE " + NumberPlaceholders(where.condition);
  return sql;
}

std::string SqlBuilder::Count(const TableDef& t, const Where& where) const {
  std::string sql = "SELECT COUNT(*) FROM " + Quote(t.name);
  if (!where.condition.empty()) sql += " WHERE " + NumberPlaceholders(where.condition);
  return sql;
}

// Dates are fetched as text on the server engines, so the column arrives in a form ParseDateTime
// accepts instead of a driver's own date type. Style 121 keeps SQL Server's fraction and offset.
// Booleans are cast to a number, which gives the engines' differing boolean types one shape.
std::string SqlBuilder::SelectExpr(const ColumnDef& c) const {
  const std::string q = Quote(c.name);
  if (c.type == ColumnType::kDateTime) {
    switch (engine_) {
      case Engine::kSqlite:
        return q;
      case Engine::kPostgres:
        return "CAST(" + q + " AS text)";
      case Engine::kMySql:
        return "CAST(" + q + " AS CHAR)";
      case Engine::kSqlServer:
        return "CONVERT(nvarchar(40)," + q + ",121)";
    }
  }
  if (c.type == ColumnType::kBool && engine_ != Engine::kSqlite) {
    return "CAST(" + q + " AS " + (engine_ == Engine::kMySql ? "SIGNED" : "INTEGER") + ")";
  }
  return q;
}

std::string SqlBuilder::Select(const TableDef& t, const Query& q) const {
  std::vector<std::string> cols;
  for (const auto& c : t.columns) cols.push_back(SelectExpr(c));
  std::string sql = "SELECT ";
  // SQL Server has no LIMIT. TOP serves the simple case; it cannot be combined with OFFSET in one
  // query, so a query with an order or an offset takes the OFFSET and FETCH form further down.
  if (engine_ == Engine::kSqlServer && q.limit && q.offset == 0 && q.order_by.empty())
    sql += fmt::format("TOP ({}) ", *q.limit);
  sql += Join(cols, ",") + " FROM " + Quote(t.name);
  // SQL Server takes the lock as a hint after the table name, while PostgreSQL and MySQL take FOR
  // UPDATE at the very end. SQLite gets neither.
  if (q.for_update && engine_ == Engine::kSqlServer) sql += " WITH (UPDLOCK, ROWLOCK)";
  if (!q.condition.empty()) sql += " WHERE " + NumberPlaceholders(q.condition);
  if (!q.order_by.empty()) sql += " ORDER BY " + q.order_by;
  if (engine_ == Engine::kSqlServer) {
    if (!q.order_by.empty() && (q.limit || q.offset)) {
      sql += fmt::format(" OFFSET {} ROWS", q.offset);
      if (q.limit) sql += fmt::format(" FETCH NEXT {} ROWS ONLY", *q.limit);
    } else if (q.offset) {
      // OFFSET is only allowed after ORDER BY, so a constant order stands in when the query has
      // none. Offset 20 with limit 10 gives ORDER BY (SELECT NULL) OFFSET 20 ROWS FETCH NEXT 10
      // ROWS ONLY. Which rows fall in that window is then up to the server.
      sql += fmt::format(" ORDER BY (SELECT NULL) OFFSET {} ROWS", q.offset);
      if (q.limit) sql += fmt::format(" FETCH NEXT {} ROWS ONLY", *q.limit);
    }
  } else if (q.limit) {
    sql += fmt::format(" LIMIT {}", *q.limit);
    if (q.offset) sql += fmt::format(" OFFSET {}", q.offset);
  } else if (q.offset) {
    // LIMIT is required before OFFSET on SQLite and MySQL.
    sql += engine_ == Engine::kPostgres
               ? fmt::format(" OFFSET {}", q.offset)
               : fmt::format(" LIMIT {} OFFSET {}",
                             engine_ == Engine::kSqlite ? "-1" : "18446744073709551615", q.offset);
  }
  if (q.for_update && (engine_ == Engine::kPostgres || engine_ == Engine::kMySql))
    sql += " FOR UPDATE";
  return sql;
}

std::string SqlBuilder::FormatDateTime(TimePoint t) const {
  const CivilTime c = ToLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (engine_ == Engine::kMySql) {
    // datetime(6) keeps microseconds and no zone: local time, as the connection reads it back.
    if (c.nanos) out += fmt::format(".{:06}", c.nanos / 1000);
    return out;
  }
  // Trailing zeros are cut, so 120000000 nanoseconds become ".12"; a whole second gets no fraction
  // at all.
  if (c.nanos) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Works on the absolute value because division and remainder of a negative offset would put
  // minus signs inside the digits. An offset of -12600 seconds gives 3 hours and 210 % 60 = 30
  // minutes, written -03:30.
  const int off = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
  out += fmt::format("{}{:02}:{:02}", c.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out;
}

// Only times change, becoming the text their engine expects; values of other types, null included,
// go through untouched.
Value SqlBuilder::Bind(const ColumnDef& c, const Value& v) const {
  if (auto t = std::get_if<TimePoint>(&v.get())) return Value(FormatDateTime(*t));
  (void)c;
  return v;
}

// Divides the engine's parameter limit by the columns in a row. With 12 columns, SQLite gets 500 /
// 12 = 41 rows, SQL Server 2099 / 12 = 174 and the other two 5461, unless `wanted` is smaller. The
// result is at least 1, even for a `wanted` of 0 or a row wider than the limit, so a loop stepping
// by it always advances.
size_t SqlBuilder::MaxRowsPerInsert(size_t columns, size_t wanted) const {
  // SQLite finds each named parameter by a linear search while parsing and binding, so a
  // statement's cost grows with the square of its parameters: a few hundred stay cheap.
  size_t max_params = 500;
  if (engine_ == Engine::kSqlServer) max_params = 2100 - 1;
  if (engine_ == Engine::kPostgres || engine_ == Engine::kMySql) max_params = 65535;
  size_t rows = std::max<size_t>(1, max_params / std::max<size_t>(1, columns));
  if (engine_ == Engine::kSqlServer) rows = std::min<size_t>(rows, 1000);  // VALUES row limit
  return std::max<size_t>(1, std::min(rows, wanted));
}

// Replaces each ? outside quotes: a=? AND b='?' becomes a=:p1 AND b='?' when first is 1. A larger
// `first` continues the numbering of parameters already used in the same statement.
std::string NumberPlaceholders(std::string_view sql, int first) {
  std::string out;
  char quote = 0;
  int n = first;
  for (char ch : sql) {
    if (quote) {
      // A doubled quote inside a literal closes it here and reopens it at the next character, so
      // 'it''s ?' still counts as quoted to its end.
      if (ch == quote) quote = 0;
      out += ch;
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out += ch;
    } else if (ch == '?') {
      out += fmt::format(":p{}", n++);
    } else {
      out += ch;
    }
  }
  return out;
}

// Accepts a date and time to the second, separated by a space or T, then an optional fraction and
// an optional zone. Each position is checked against the length before it is read, so a short
// string yields nullopt. A date without a time is refused as well.
std::optional<TimePoint> ParseDateTime(std::string_view s) {
  size_t p = 0;
  CivilTime c;
  c.year = ParseInt(s, p, 4);
  if (c.year < 0 || p >= s.size() || s[p++] != '-') return std::nullopt;
  c.month = ParseInt(s, p, 2);
  if (c.month < 1 || p >= s.size() || s[p++] != '-') return std::nullopt;
  c.day = ParseInt(s, p, 2);
  if (c.day < 1 || p >= s.size() || (s[p] != ' ' && s[p] != 'T')) return std::nullopt;
  ++p;
  c.hour = ParseInt(s, p, 2);
  if (c.hour < 0 || p >= s.size() || s[p++] != ':') return std::nullopt;
  c.minute = ParseInt(s, p, 2);
  if (c.minute < 0 || p >= s.size() || s[p++] != ':') return std::nullopt;
  c.second = ParseInt(s, p, 2);
  if (c.second < 0) return std::nullopt;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits beyond the ninth are skipped, not rounded, which keeps the number within
      // nanoseconds. Shorter fractions are then padded: ".25" is read as 25 and multiplied by ten
      // seven times, giving 250000000.
      if (digits < 9) nanos = nanos * 10 + (s[p] - '0'), ++digits;
      ++p;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  while (p < s.size() && s[p] == ' ') ++p;
  std::chrono::sys_seconds secs;
  // With no zone the text is taken as local time, which is how FormatDateTime writes it for MySQL.
  if (p == s.size()) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // A negative value makes mktime work out for itself whether daylight saving applied on that
    // date; 0 would shift summer times by the daylight saving difference.
    tm.tm_isdst = -1;
    secs = std::chrono::sys_seconds(std::chrono::seconds(std::mktime(&tm)));
  } else {
    if (s[p] == 'Z') {
      c.offset_seconds = 0;
    } else if (s[p] == '+' || s[p] == '-') {
      const int sign = s[p++] == '-' ? -1 : 1;
      const int hh = ParseInt(s, p, 2);
      if (hh < 0) return std::nullopt;
      int mm = 0;
      // The colon and the minutes are optional, so +02, +0200 and +02:00 all mean 7200 seconds.
      // PostgreSQL prints the short form for whole-hour offsets.
      if (p < s.size() && s[p] == ':') ++p;
      if (p < s.size()) mm = ParseInt(s, p, 2);
      if (mm < 0) return std::nullopt;
      c.offset_seconds = sign * (hh * 3600 + mm * 60);
    } else {
      return std::nullopt;
    }
    secs = ToSysSeconds(c);
  }
  // The fraction is added after the conversion to UTC seconds, then cut to the precision TimePoint
  // has on this platform.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      secs.time_since_epoch() + std::chrono::nanoseconds(nanos)));
}

// The SQLite backend splits its connect string on spaces and takes "..." as one value; it has
// no escape for a quote inside. A path it cannot carry is passed alone (the whole string is then
// the file name, and the cache is never shared), which only works without '='.
Result<std::string> SqliteConnection(const std::string& file, bool shared_cache) {
  // Traced by example: /d/my files.db is quoted and keeps its space; /d/a"b.db cannot be quoted
  // and is returned bare; /d/a"b=c.db fits neither form and fails.
  const bool quotable = file.find('"') == std::string::npos && !file.empty() && file[0] != ' ';
  if (quotable) return fmt::format("db=\"{}\"{}", file, shared_cache ? " shared_cache=true" : "");
  if (file.find('=') == std::string::npos) return file;
  return Fail("database path cannot be used: " + file);
}

}  // namespace kvitra::db
