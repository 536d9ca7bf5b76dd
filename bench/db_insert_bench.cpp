// Durable single-row inserts per second: through the database layer, and through the bare
// sqlite3 C API with the same settings (WAL, synchronous=FULL, shared cache, busy timeout).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "bare_sqlite.h"
#include "db/database.h"

namespace {

namespace fs = std::filesystem;

// Each benchmark call builds its own randomly named folder, so it starts from an empty database
// and row ids can begin at r0 again without hitting the primary key.
struct Scratch {
  Scratch() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kvitra-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    // With an error_code, remove_all reports failure instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

const std::string kData(2048, 'A');  // about the size of a stored receipt

void BM_LayerInsert(benchmark::State& state) {
  // Declared before the database so that it is destroyed after it: the connection closes first,
  // then the folder goes.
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
    // The id is the only field that changes between rows.
    r.Id = "r" + std::to_string(n++);
    if (auto st = (*db)->Insert(r); !st) state.SkipWithError(st.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSqliteInsert(benchmark::State& state) {
  Scratch scratch;
  kvitra::bench::BareSqliteTable table((scratch.dir / "bench.db").string());
  long n = 0;
  for (auto _ : state) {
    if (std::string error = table.Insert(n++, kData); !error.empty())
      state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Rates use wall time because a durable insert mostly waits for the disk, and processor time would
// leave that wait out.
BENCHMARK(BM_LayerInsert)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareSqliteInsert)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
