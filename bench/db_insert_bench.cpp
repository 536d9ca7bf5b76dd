// Durable single-row inserts per second: through the database layer, and through the bare
// sqlite3 C API with the same settings (WAL, synchronous=FULL, shared cache, busy timeout).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "db/database.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kvitra-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

const std::string kData(2048, 'A');  // about the size of a stored receipt

void BM_LayerInsert(benchmark::State& state) {
  Scratch scratch;
  kvitra::DbSettings s;
  s.Driver = "QSQLITE";
  s.Name = "bench.db";
  auto dialect = kvitra::db::DialectFor(s, scratch.dir.string());
  auto db = kvitra::db::Database::Open(*dialect);
  if (!db) {
    state.SkipWithError(db.error().message.c_str());
    return;
  }
  kvitra::db::ReceiptEntity r;
  r.MerchantTin = "1234567";
  r.Data = kData;
  r.Checksum = "0123456789abcdef0123456789abcdef";
  r.Flag = 1;
  r.CreatedDate = std::chrono::system_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    r.Id = "r" + std::to_string(n++);
    if (auto st = (*db)->Insert(r); !st) state.SkipWithError(st.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void BM_BareSqliteInsert(benchmark::State& state) {
  Scratch scratch;
  sqlite3* db = nullptr;
  const std::string file = (scratch.dir / "bench.db").string();
  sqlite3_open_v2(file.c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE, nullptr);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA busy_timeout=5000");
  Exec(db,
       "CREATE TABLE receipt (id text, merchanttin text, data text, checksum text, sent numeric, "
       "tryNum integer, received numeric, flag integer, errorMsg text, createddate datetime, "
       "sentdate datetime, PRIMARY KEY (id))");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO receipt VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "r" + std::to_string(n++);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "1234567", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, kData.c_str(), int(kData.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 5, 0);
    sqlite3_bind_int(st, 6, 0);
    sqlite3_bind_int(st, 7, 0);
    sqlite3_bind_int(st, 8, 1);
    sqlite3_bind_null(st, 9);
    sqlite3_bind_text(st, 10, "2024-03-05 14:07:09.123+08:00", -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 11);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LayerInsert)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareSqliteInsert)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
