// One send pass over a long backlog: 100 000 pending rows of about 2 KB each go to a fake central
// server on 127.0.0.1. Reported: the pass's rows per second and the process's peak memory during
// the pass, and the pass's time as a ratio to a floor measured in the same run: the same number of
// batch-sized POSTs over the same client with the same concurrency, without any database work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

constexpr int kRows = 100000;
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

Status StoreBacklog(db::Database& db, TimePoint created) {
  std::string data = Base64Encode(std::string(kDataBytes * 3 / 4, '\x5a'));
  std::vector<db::ReceiptEntity> rows;
  for (int i = 0; i < kRows; ++i) {
    db::ReceiptEntity row;
    row.Id = fmt::format("000012345678{:021}", i);
    row.MerchantTin = "000012345678";
    row.Data = data;
    row.Checksum = "0123456789abcdef0123456789abcdef";
    row.Flag = 1;
    row.CreatedDate = created;
    rows.push_back(std::move(row));
    if (rows.size() == kRowsPerInsert || i + 1 == kRows) {
      if (auto done = db.Transaction([&](db::Session& s) { return s.InsertBatch(rows); }); !done)
        return done;
      rows.clear();
    }
  }
  return {};
}

// The transport floor: as many POSTs of one batch's size as the pass makes, by as many threads
// as the pass's workers.
Seconds PostFloor(const HttpClient& http, const std::string& url, std::size_t workers) {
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
                      .pinnedAddress = std::nullopt};
  std::atomic<int> next{0};
  const int batches = kRows / int(transmit::kBatchRows);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < batches) (void)http.Do(request);
    });
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::steady_clock::now() - start;
}

void BM_SendPass(benchmark::State& state) {
  testing::FakeCentralServer central;
  testing::FakeIdentityServer identity;
  central.KeepBodies(false);
  testing::TempDir dir;
  testing::KeyMaterial km = testing::MakeKeyMaterial();
  const std::string transport = dir.Write("transport.der", km.transportDer);
  const std::string ini = dir.Write(
      "kvitra.ini", "[General]\nveskoUrl=" + central.BaseUrl() + "\nworkDir=" + dir.str() +
                        "\ntransportKeyFile=" + transport + "\n[auth]\nurl=" + identity.BaseUrl() +
                        "\nrealm=" + identity.Realm() + "\nclientId=kvitra\n" +
                        "[db]\ndriver=QSQLITE\nname=kvitra.db\n");
  SystemClock clock;
  web::AppState app(clock, SettingsSource::ForFile(ini), dir.str());
  if (!app.keys.SetMasterKey(km.master.id, km.master.encedKey, km.master.keyHash,
                             km.master.encedHash) ||
      !app.keys.SetWorkingKey(km.working.id, km.working.encedKey, km.working.keyHash,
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
  if (!db || !app.config.GetConfig().Write() || !StoreBacklog(**db, clock.Now())) {
    state.SkipWithError("set-up");
    return;
  }
  const std::size_t workers = transmit::TransmissionOptions{}.concurrentBatches;

  for (auto _ : state) {
    const Seconds floor = PostFloor(
        app.http.transmission, central.BaseUrl() + std::string(transmit::kReceiptPath), workers);
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    auto sent = app.transmit.SendReceipts();
    const Seconds pass = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(pass.count());
    if (!sent) state.SkipWithError(sent.error().message.c_str());
    auto marked = (*db)->Count<db::ReceiptEntity>(db::Where("\"sent\" = ?", {true}));
    if (!marked || *marked != uint64_t(kRows)) state.SkipWithError("not every row was marked");

    state.counters["rows_per_s"] = kRows / pass.count();
    state.counters["pass_s"] = pass.count();
    state.counters["floor_s"] = floor.count();
    state.counters["pass_to_floor"] = pass.count() / floor.count();
    state.counters["peak_MiB"] = PeakMiB();
  }
}

BENCHMARK(BM_SendPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
