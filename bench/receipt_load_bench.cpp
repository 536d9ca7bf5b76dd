// Load run of POST /rest/receipt against the built program on SQLite, registered, posting the
// typical consumer sale (two sub-receipts, five items, a lottery number) over keep-alive
// connections. Reports receipts per second and p50/p99 latency at 1, 8 and 32 clients, the
// durable commits one receipt makes (counted in the write-ahead log), and the durable-commit
// floor of the same disk (bare SQLite single-row commits, same settings) measured right before
// each level, so that the figures can be read as ratios on a noisy machine.
//
//   receipt_load_bench [SECONDS_PER_LEVEL]   (default 5)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_sqlite.h"
#include "support/http_test_client.h"
#include "support/sample_receipts.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvitra::testing::HttpAnswer;
using kvitra::testing::HttpTestClient;

constexpr int kLevels[] = {1, 8, 32};
constexpr double kFloorSeconds = 2.0;
constexpr int kCommitSampleReceipts = 20;
// Target: at 8 clients, half of what the receipt's own commits allow at the floor, and p99
// under 20 ms.
constexpr int kTargetClients = 8;
constexpr double kTargetShare = 0.5;
constexpr double kTargetP99Ms = 20.0;

const std::string kBinary = KVITRA_BINARY;
const std::string kStoredSize(2048, 'A');  // about the size of a stored receipt row

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "receipt_load_bench: %s\n", message.c_str());
  std::exit(1);
}

// Bare single-row commits per second on the disk of the temporary folder.
double CommitFloor() {
  kvitra::testing::TempDir dir;
  kvitra::bench::BareSqliteTable table((dir.path() / "floor.db").string());
  const auto start = Clock::now();
  long n = 0;
  while (Clock::now() - start < std::chrono::duration<double>(kFloorSeconds)) {
    if (std::string error = table.Insert(n++, kStoredSize); !error.empty()) Die(error);
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The write-ahead log's current generation (its salts) and the frames and commits in it. A
// commit is the frame that carries the database size; each one is a flush of the log to disk.
struct WalCount {
  uint64_t salts = 0;
  uint64_t frames = 0;
  uint64_t commits = 0;
};

WalCount CountWal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WalCount count;
  if (bytes.size() < 32) return count;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t page_size = BigEndian32(p + 8);
  count.salts = uint64_t(BigEndian32(p + 16)) << 32 | BigEndian32(p + 20);
  for (size_t at = 32; at + 24 + page_size <= bytes.size(); at += 24 + page_size) {
    const uint64_t salts = uint64_t(BigEndian32(p + at + 8)) << 32 | BigEndian32(p + at + 12);
    if (salts != count.salts) break;  // left over from an earlier generation
    ++count.frames;
    if (BigEndian32(p + at + 4) != 0) ++count.commits;
  }
  return count;
}

HttpAnswer PostSale(HttpTestClient& client) {
  return client.Request("POST", "/rest/receipt", kvitra::testing::TypicalSaleJson(),
                        {{"Content-Type", "application/json"}});
}

// Posts one sale and stops the run on anything but a stored receipt with a lottery number.
void PostOrDie(HttpTestClient& client) {
  HttpAnswer a = PostSale(client);
  if (a.status != 200 || a.body.find("\"lottery\":\"") == std::string::npos)
    Die(fmt::format("post answered {}: {}{}", a.status, a.body, a.error));
}

struct Commits {
  double perReceipt = 0;
  double framesPerReceipt = 0;
};

// Commits of a few receipts posted one after another, from the log's growth; retried when a
// checkpoint started a new generation of the log in between.
Commits CountCommits(uint16_t port, const std::string& wal) {
  HttpTestClient client(port);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const WalCount before = CountWal(wal);
    for (int i = 0; i < kCommitSampleReceipts; ++i) PostOrDie(client);
    const WalCount after = CountWal(wal);
    if (after.salts != before.salts || after.commits < before.commits) continue;
    return {double(after.commits - before.commits) / kCommitSampleReceipts,
            double(after.frames - before.frames) / kCommitSampleReceipts};
  }
  Die("the write-ahead log started anew in every attempt");
}

struct Level {
  int clients = 0;
  double floor = 0;
  size_t receipts = 0;
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
};

double Percentile(std::vector<double>& sorted, double share) {
  const size_t rank = size_t(share * double(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

Level RunLevel(uint16_t port, int clients, double seconds) {
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      HttpTestClient client(port);
      std::vector<double> mine;
      while (!stop) {
        const auto start = Clock::now();
        PostOrDie(client);
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (measuring && !stop) mine.push_back(took.count());
      }
      std::lock_guard lock(mu);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connections up, caches warm
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& t : threads) t.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  Level level{.clients = clients, .receipts = latencies_ms.size()};
  level.perSecond = double(latencies_ms.size()) / elapsed;
  if (!latencies_ms.empty()) {
    level.p50Ms = Percentile(latencies_ms, 0.50);
    level.p99Ms = Percentile(latencies_ms, 0.99);
  }
  return level;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) Die("usage: receipt_load_bench [SECONDS_PER_LEVEL]");

  kvitra::testing::ServiceProcess service(kBinary);
  auto ready = service.Start();
  if (ready) ready = service.Register();
  service.Kill();
  if (ready) ready = service.MarkDelivered();
  if (ready) ready = service.Start();
  if (!ready) Die(ready.error().message + "\n" + service.Output());

  const std::string wal = (service.Dir().path() / "kvitra.db-wal").string();
  const Commits commits = CountCommits(service.Port(), wal);

  std::vector<Level> levels;
  for (int clients : kLevels) {
    const double floor = CommitFloor();
    Level level = RunLevel(service.Port(), clients, seconds);
    level.floor = floor;
    levels.push_back(level);
  }

  std::printf("Receipt load: typical B2C sale, 2 sub-receipts, 5 items, lottery number; SQLite\n");
  std::printf("durable commits per receipt: %.2f (%.1f log pages), one client\n\n",
              commits.perReceipt, commits.framesPerReceipt);
  std::printf("%8s %10s %10s %10s %12s %12s %10s\n", "clients", "receipts/s", "p50 ms", "p99 ms",
              "floor c/s", "floor/commits", "ratio");
  bool met = true;
  for (const Level& l : levels) {
    const double allowed = l.floor / commits.perReceipt;
    std::printf("%8d %10.1f %10.2f %10.2f %12.0f %12.1f %10.2f\n", l.clients, l.perSecond, l.p50Ms,
                l.p99Ms, l.floor, allowed, l.perSecond / allowed);
    if (l.clients == kTargetClients)
      met = l.perSecond >= kTargetShare * allowed && l.p99Ms < kTargetP99Ms;
  }
  std::printf("\ntarget at %d clients (ratio >= %.2f and p99 < %.0f ms): %s\n", kTargetClients,
              kTargetShare, kTargetP99Ms, met ? "met" : "missed");
  return 0;
}
