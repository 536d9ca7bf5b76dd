// A receipt table on the bare sqlite3 C API with the service's settings (WAL, synchronous=FULL,
// shared cache, busy timeout): the durable-commit floor of a disk, one single-row commit at a
// time.
#pragma once

#include <sqlite3.h>

#include <string>

namespace kvitra::bench {

class BareSqliteTable {
 public:
  // Creates `file` with a table shaped like the receipt table.
  explicit BareSqliteTable(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db_,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE, nullptr);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA busy_timeout=5000");
    Exec(
        "CREATE TABLE receipt (id text, merchanttin text, data text, checksum text, sent "
        "numeric, tryNum integer, received numeric, flag integer, errorMsg text, createddate "
        "datetime, sentdate datetime, PRIMARY KEY (id))");
    sqlite3_prepare_v2(db_, "INSERT INTO receipt VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &insert_,
                       nullptr);
  }
  ~BareSqliteTable() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  BareSqliteTable(const BareSqliteTable&) = delete;
  BareSqliteTable& operator=(const BareSqliteTable&) = delete;

  // Inserts row number n with `data` (about a stored receipt's size) as one commit; the error
  // text, empty on success.
  std::string Insert(long n, const std::string& data) {
    const std::string id = "r" + std::to_string(n);
    sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, "1234567", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, data.c_str(), int(data.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_, 5, 0);
    sqlite3_bind_int(insert_, 6, 0);
    sqlite3_bind_int(insert_, 7, 0);
    sqlite3_bind_int(insert_, 8, 1);
    sqlite3_bind_null(insert_, 9);
    sqlite3_bind_text(insert_, 10, "2024-03-05 14:07:09.123+08:00", -1, SQLITE_STATIC);
    sqlite3_bind_null(insert_, 11);
    std::string error;
    if (sqlite3_step(insert_) != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_reset(insert_);
    return error;
  }

 private:
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace kvitra::bench
