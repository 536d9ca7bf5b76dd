// One send pass over a long backlog of pending rows of about 2 KB each, at 25 000 and 100 000
// rows (4x: the time should grow 4x, not more). Reported beside floors measured in the same run
// on the same database file:
//   db_floor_s    the pass's unavoidable database work on bare SQLite: the rows read in keyset
//                 pages of 1000 by id, each 100 marked sent in a durable commit;
//   post_floor_s  as many batch-sized POSTs over the same client with the same concurrency,
//                 without any database work.
// With no_send (the pass reads, batches and marks without posting) the ratio is to the database
// floor; sending, to the larger of the two floors, since reading and posting overlap. Also the
// process's peak memory during the pass.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "crypto/encoding.h"
#include "support/fake_central_server.h"
#include "support/fake_identity_server.h"
#include "support/key_material.h"
#include "support/temp_dir.h"
#include "transmit/receipt_post.h"
#include "web/app_state.h"

namespace {

using namespace kvitra;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kDataBytes = 2048;
constexpr std::size_t kRowsPerInsert = 2000;

// Peak resident memory of the process in MiB (VmHWM), and its reset.
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Status StoreBacklog(db::Database& db, int count, TimePoint created) {
  std::string data = Base64Encode(std::string(kDataBytes * 3 / 4, '\x5a'));
  std::vector<db::ReceiptEntity> rows;
  for (int i = 0; i < count; ++i) {
    db::ReceiptEntity row;
    row.Id = fmt::format("000012345678{:021}", i);
    row.MerchantTin = "000012345678";
    row.Data = data;
    row.Checksum = "0123456789abcdef0123456789abcdef";
    row.Flag = 1;
    row.CreatedDate = created;
    rows.push_back(std::move(row));
    if (rows.size() == kRowsPerInsert || i + 1 == count) {
      if (auto done = db.Transaction([&](db::Session& s) { return s.InsertBatch(rows); }); !done)
        return done;
      rows.clear();
    }
  }
  return {};
}

// The transport floor: as many POSTs of one batch's size as the pass makes, by as many threads
// as the pass's workers.
Seconds PostFloor(const HttpClient& http, const std::string& url, int rows, std::size_t workers) {
  transmit::HostAddresses host{"127.0.0.1", "00:00:00:00:00:00"};
  db::ReceiptEntity row;
  row.Id = std::string(33, '0');
  row.MerchantTin = "000012345678";
  row.Data = Base64Encode(std::string(kDataBytes * 3 / 4, '\x5a'));
  row.Checksum = "0123456789abcdef0123456789abcdef";
  JsonWriter w;
  w.BeginArray();
  for (std::size_t i = 0; i < transmit::kBatchRows; ++i) transmit::WriteJsonReceipt(w, row, host);
  w.EndArray();
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = {{"Content-Type", std::string(transmit::kJsonContentType)}},
                      .body = w.Take(),
                      .timeout = std::nullopt,
                      .pinned_address = std::nullopt};
  std::atomic<int> next{0};
  const int batches = rows / int(transmit::kBatchRows);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < batches) http.Do(request).IgnoreError();
    });
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::steady_clock::now() - start;
}

// The database floor on bare SQLite, in the service's file with its durability (WAL, FULL):
// every pending row read whole in keyset pages of 1000 by id, each 100 marked sent in a commit of
// their own. Afterwards every row is pending again.
Seconds DatabaseFloor(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT * FROM receipt WHERE +flag IN (1, 2) AND id > ? ORDER BY id "
                     "LIMIT 1000",
                     -1, &page, nullptr);
  std::string mark =
      "UPDATE receipt SET sent = 1, tryNum = tryNum + 1, sentdate = ? WHERE id IN (?";
  for (int i = 1; i < 100; ++i) mark += ", ?";
  mark += ")";
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, mark.c_str(), -1, &update, nullptr);

  const auto start = std::chrono::steady_clock::now();
  std::string after;
  for (;;) {
    // A page read whole (every column, as the pass reads rows), then marked 100 at a time.
    std::vector<std::string> ids;
    sqlite3_bind_text(page, 1, after.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(page) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(page); ++c) (void)sqlite3_column_text(page, c);
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(page, 0)));
    }
    sqlite3_reset(page);
    for (std::size_t first = 0; first < ids.size(); first += 100) {
      const std::size_t n = std::min<std::size_t>(100, ids.size() - first);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_text(update, 1, "2026-01-01 00:00:00", -1, SQLITE_STATIC);
      for (std::size_t i = 0; i < 100; ++i)
        sqlite3_bind_text(update, int(i) + 2, ids[first + std::min(i, n - 1)].c_str(), -1,
                          SQLITE_TRANSIENT);
      sqlite3_step(update);
      sqlite3_reset(update);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (ids.size() < 1000) break;
    after = ids.back();
  }
  const Seconds took = std::chrono::steady_clock::now() - start;
  sqlite3_exec(db, "UPDATE receipt SET sent = 0, tryNum = 0, sentdate = NULL", nullptr, nullptr,
               nullptr);
  sqlite3_finalize(update);
  sqlite3_finalize(page);
  sqlite3_close(db);
  return took;
}

// Arguments: the rows of the backlog, and 1 for no_send (nothing posted).
void BM_SendPass(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool no_send = state.range(1) != 0;
  testing::FakeCentralServer central;
  testing::FakeIdentityServer identity;
  central.KeepBodies(false);
  testing::TempDir dir;
  testing::KeyMaterial km = testing::MakeKeyMaterial();
  const std::string transport = dir.Write("transport.der", km.transport_der);
  const std::string ini =
      dir.Write("kvitra.ini",
                "[General]\nveskoUrl=" + central.BaseUrl() + "\nworkDir=" + dir.str() +
                    "\nnoSend=" + (no_send ? "true" : "false") + "\ntransportKeyFile=" + transport +
                    "\n[auth]\nurl=" + identity.BaseUrl() + "\nrealm=" + identity.Realm() +
                    "\nclientId=kvitra\n" + "[db]\ndriver=QSQLITE\nname=kvitra.db\n");
  SystemClock clock;
  web::AppState app(clock, SettingsSource::ForFile(ini), dir.str());
  if (!app.keys.SetMasterKey(km.master.id, km.master.enced_key, km.master.key_hash,
                             km.master.encedHash) ||
      !app.keys.SetWorkingKey(km.working.id, km.working.enced_key, km.working.key_hash,
                              km.working.encedHash)) {
    state.SkipWithError("keys");
    return;
  }
  app.config.GetConfig().With([](Config& c) {
    c.PosID = 1;
    c.Username = "pos-user";
    c.Password = "pos-secret";
  });
  auto db = app.database.GetDatabase();
  if (!db || !app.config.GetConfig().Write() ||
      !StoreBacklog(**db, rows, clock.Now() - std::chrono::seconds(1))) {
    state.SkipWithError("set-up");
    return;
  }
  const std::size_t workers = transmit::TransmissionOptions{}.concurrent_batches;

  for (auto _ : state) {
    const Seconds db_floor = DatabaseFloor((dir.path() / "kvitra.db").string());
    const Seconds post_floor =
        no_send ? Seconds(0)
                : PostFloor(app.http.transmission,
                            central.BaseUrl() + std::string(transmit::kReceiptPath), rows, workers);
    const Seconds floor = std::max(db_floor, post_floor);
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    auto sent = app.transmit.SendReceipts();
    const Seconds pass = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(pass.count());
    if (!sent) state.SkipWithError(sent.error().message.c_str());
    auto marked = (*db)->Count<db::ReceiptEntity>(db::Where("\"sent\" = ?", {true}));
    if (!marked || *marked != uint64_t(rows)) state.SkipWithError("not every row was marked");

    state.counters["rows_per_s"] = rows / pass.count();
    state.counters["pass_s"] = pass.count();
    state.counters["db_floor_s"] = db_floor.count();
    state.counters["post_floor_s"] = post_floor.count();
    state.counters["pass_to_floor"] = pass.count() / floor.count();
    state.counters["peak_MiB"] = PeakMiB();
  }
}

BENCHMARK(BM_SendPass)
    ->ArgNames({"rows", "noSend"})
    ->ArgsProduct({{25000, 100000}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
