// Load run of POST /rest/receipt against the built program, registered, posting the typical
// consumer sale (two sub-receipts, five items, a lottery number) over keep-alive connections.
// Reports receipts per second and p50/p99 latency at 1, 8 and 32 clients, the program's
// processor time and context switches per receipt, and the durable-commit floor of the same
// disk (bare SQLite single-row commits, same settings) measured right before each level, so that
// the figures can be read as ratios on a noisy machine. On SQLite also the durable commits one
// receipt makes (counted in the write-ahead log) and the disk flushes; on PostgreSQL and MariaDB
// (throwaway servers on 127.0.0.1, as the tests start them) the round trips to the server per
// receipt, counted by a relay between the program and the server. On SQLite also what a bare
// GET /rest/info takes at 1 and 8 clients, in floor commits: the part of a receipt's latency
// that the transport and the load client take on this machine.
//
//   receipt_load_bench [SECONDS_PER_LEVEL] [ENGINES]   (default 5 and sqlite)
//
// ENGINES: a comma-separated list of sqlite, postgresql, mariadb; the server engines are then
// also given as a share of SQLite's receipts per second when SQLite ran first.
//
// KVITRA_BENCH_BINARY names another build of the program to run (a copy kept from before a
// change, for runs alternated with the current one).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_sqlite.h"
#include "round_trip_proxy.h"
#include "support/db_servers.h"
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
// Target: at 8 clients, half the floor's single-row commits per second and p99 within 25 floor
// commit times; at one client, p50 within 3.
constexpr int kTargetClients = 8;
constexpr double kTargetShare = 0.5;
constexpr double kTargetP99Commits = 25.0;
constexpr double kTargetP50Commits = 3.0;

std::string Binary() {
  const char* other = std::getenv("KVITRA_BENCH_BINARY");
  return other && *other ? other : KVITRA_BINARY;
}

const std::string kFailSync = KVITRA_FAIL_SYNC_LIBRARY;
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

// What the program has used so far: processor seconds (user and system, all threads), context
// switches of its threads, and the disk flushes of the database and its log (counted by the
// preloaded interposer).
struct Usage {
  double cpu_seconds = 0;
  long switches = 0;
  long flushes = 0;
};

// Before the first flush the count file may be missing or empty: tried again for a while.
long ReadCount(const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream in(path);
    long n = 0;
    if (in >> n) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

Usage ReadUsage(pid_t pid, const std::string& flush_count_file) {
  Usage usage;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  usage.cpu_seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        usage.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  usage.flushes = ReadCount(flush_count_file);
  return usage;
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

// A request that costs the program next to nothing: what the transport and the client alone take.
void GetInfoOrDie(HttpTestClient& client) {
  HttpAnswer a = client.Get("/rest/info");
  if (a.status != 200) Die(fmt::format("info answered {}: {}{}", a.status, a.body, a.error));
}

using Request = void (*)(HttpTestClient&);

struct Commits {
  double per_receipt = 0;
  double frames_per_receipt = 0;
  double flushes_per_receipt = 0;
};

// Commits of a few receipts posted one after another, from the log's growth; retried when a
// checkpoint started a new generation of the log in between.
Commits CountCommits(uint16_t port, const std::string& wal, const std::string& flush_count_file) {
  HttpTestClient client(port);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const WalCount before = CountWal(wal);
    const long flushes_before = ReadCount(flush_count_file);
    for (int i = 0; i < kCommitSampleReceipts; ++i) PostOrDie(client);
    const WalCount after = CountWal(wal);
    if (after.salts != before.salts || after.commits < before.commits) continue;
    return {double(after.commits - before.commits) / kCommitSampleReceipts,
            double(after.frames - before.frames) / kCommitSampleReceipts,
            double(ReadCount(flush_count_file) - flushes_before) / kCommitSampleReceipts};
  }
  Die("the write-ahead log started anew in every attempt");
}

struct Level {
  int clients = 0;
  double floor = 0;
  size_t receipts = 0;
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  Usage used;          // by the program while measuring
  uint64_t trips = 0;  // round trips to a database server while measuring
};

// Round trips so far; 0 without a relay (SQLite).
using TripCounter = std::function<uint64_t()>;

double Percentile(std::vector<double>& sorted, double share) {
  const size_t rank = size_t(share * double(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

Usage Minus(const Usage& a, const Usage& b) {
  return {a.cpu_seconds - b.cpu_seconds, a.switches - b.switches, a.flushes - b.flushes};
}

Level RunLevel(uint16_t port, pid_t pid, const std::string& flush_count_file,
               const TripCounter& trips, int clients, double seconds, Request request = PostOrDie) {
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
        request(client);
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (measuring && !stop) mine.push_back(took.count());
      }
      std::lock_guard lock(mu);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connections up, caches warm
  const Usage before = ReadUsage(pid, flush_count_file);
  const uint64_t trips_before = trips();
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Posts in flight now are not counted but their work mostly is: a few in thousands.
  const Usage used = Minus(ReadUsage(pid, flush_count_file), before);
  const uint64_t trips_used = trips() - trips_before;
  for (std::thread& t : threads) t.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  Level level{
      .clients = clients, .receipts = latencies_ms.size(), .used = used, .trips = trips_used};
  level.per_second = double(latencies_ms.size()) / elapsed;
  if (!latencies_ms.empty()) {
    level.p50_ms = Percentile(latencies_ms, 0.50);
    level.p99_ms = Percentile(latencies_ms, 0.99);
  }
  return level;
}

// A database server for the program, reached through a relay that counts round trips.
struct ServerDatabase {
  std::string db_section;  // the settings' [db] lines
  std::unique_ptr<kvitra::bench::RoundTripProxy> relay;
};

ServerDatabase StartServerDatabase(const std::string& engine) {
  auto server = engine == "postgresql" ? kvitra::testing::Postgres() : kvitra::testing::MariaDb();
  if (!server) Die(engine + ": " + server.error().message);
  auto db = (*server)->NewDatabase();
  if (!db) Die(engine + ": " + db.error().message);
  ServerDatabase out;
  out.relay = std::make_unique<kvitra::bench::RoundTripProxy>(uint16_t(db->Port));
  out.db_section = fmt::format("driver={}\nhost=127.0.0.1\nport={}\nname={}\nuser={}\npass={}\n",
                               db->Driver, out.relay->Port(), db->Name, db->User, db->Pass);
  return out;
}

struct EngineRun {
  std::string engine;
  Commits commits;               // SQLite
  double trips_per_receipt = 0;  // servers, one client posting receipts one after another
  std::vector<Level> levels;
  std::vector<Level> transport;  // SQLite: GET /rest/info at 1 and 8 clients
};

EngineRun RunEngine(const std::string& engine, double seconds) {
  const bool sqlite = engine == "sqlite";
  ServerDatabase server;
  if (!sqlite) server = StartServerDatabase(engine);
  kvitra::testing::ServiceProcess service(Binary(), {.db_section = server.db_section});
  auto ready = service.Start();
  if (ready) ready = service.Register();
  service.Kill();
  if (ready) ready = service.MarkDelivered();
  // Flushes of the database and its log counted from here on (a few microseconds each).
  const std::string flush_count = (service.Dir().path() / "flushes").string();
  if (sqlite) {
    service.SetEnvironment({"LD_PRELOAD=" + kFailSync,
                            "KVITRA_SYNC_FAIL_PATH=" + service.WorkDir() + "/kvitra.db*",
                            "KVITRA_SYNC_COUNT_FILE=" + flush_count});
  }
  if (ready) ready = service.Start();
  if (!ready) Die(ready.error().message + "\n" + service.Output());
  const TripCounter trips = [&] { return server.relay ? server.relay->RoundTrips() : 0; };

  EngineRun run;
  run.engine = engine;
  if (sqlite) {
    const std::string wal = (service.Dir().path() / "kvitra.db-wal").string();
    run.commits = CountCommits(service.Port(), wal, flush_count);
  } else {
    HttpTestClient client(service.Port());
    PostOrDie(client);  // statements prepared, connection checked
    const uint64_t before = trips();
    for (int i = 0; i < kCommitSampleReceipts; ++i) PostOrDie(client);
    run.trips_per_receipt = double(trips() - before) / kCommitSampleReceipts;
  }
  for (int clients : kLevels) {
    const double floor = CommitFloor();
    Level level = RunLevel(service.Port(), service.Pid(), flush_count, trips, clients, seconds);
    level.floor = floor;
    run.levels.push_back(level);
  }
  if (sqlite) {
    for (int clients : {1, kTargetClients}) {
      const double floor = CommitFloor();
      Level level = RunLevel(service.Port(), service.Pid(), flush_count, trips, clients,
                             seconds / 2, GetInfoOrDie);
      level.floor = floor;
      run.transport.push_back(level);
    }
  }
  service.Kill();
  return run;
}

// Prints the run's table; true when the targets of the floor are met (SQLite).
bool Print(const EngineRun& run, const EngineRun* sqlite) {
  const bool on_sqlite = run.engine == "sqlite";
  std::printf("Receipt load: typical B2C sale, 2 sub-receipts, 5 items, lottery number; %s\n",
              run.engine.c_str());
  if (on_sqlite) {
    std::printf(
        "one client, receipts one after another: %.2f durable commits, %.2f disk flushes, "
        "%.1f log pages per receipt\n\n",
        run.commits.per_receipt, run.commits.flushes_per_receipt, run.commits.frames_per_receipt);
  } else {
    std::printf(
        "one client, receipts one after another: %.1f round trips to the server per "
        "receipt\n\n",
        run.trips_per_receipt);
  }
  std::printf("%7s %10s %8s %8s %8s %8s %9s %7s %7s %9s %10s %6s %6s %7s\n", "clients",
              "receipts/s", "p50 ms", "p99 ms", "p50/fc", "p99/fc", "floor c/s", "ratio", "flushes",
              "cpu ms", "switches", "cpu/fc", "trips", "/sqlite");
  bool met = true;
  for (size_t i = 0; i < run.levels.size(); ++i) {
    const Level& l = run.levels[i];
    const double commit_ms = 1000.0 / l.floor;  // one floor commit
    const double n = double(std::max<size_t>(l.receipts, 1));
    const double cpu_ms = 1000.0 * l.used.cpu_seconds / n;
    const std::string flushes = on_sqlite ? fmt::format("{:.2f}", double(l.used.flushes) / n) : "-";
    const std::string trips = on_sqlite ? "-" : fmt::format("{:.1f}", double(l.trips) / n);
    const std::string share =
        sqlite && !on_sqlite && i < sqlite->levels.size() && sqlite->levels[i].per_second > 0
            ? fmt::format("{:.2f}", l.per_second / sqlite->levels[i].per_second)
            : "-";
    std::printf("%7d %10.1f %8.2f %8.2f %8.1f %8.1f %9.0f %7.2f %7s %9.3f %10.1f %6.2f %6s %7s\n",
                l.clients, l.per_second, l.p50_ms, l.p99_ms, l.p50_ms / commit_ms, l.p99_ms / commit_ms,
                l.floor, l.per_second / l.floor, flushes.c_str(), cpu_ms,
                double(l.used.switches) / n, cpu_ms / commit_ms, trips.c_str(), share.c_str());
    if (l.clients == kTargetClients)
      met = l.per_second >= kTargetShare * l.floor && l.p99_ms < kTargetP99Commits * commit_ms;
    if (l.clients == 1) met = met && l.p50_ms < kTargetP50Commits * commit_ms;
  }
  std::printf(
      "\nratio: receipts/s over the floor's single-row commits/s; p50/fc, p99/fc: latency in "
      "floor commit times; flushes, cpu ms, switches, trips: the program's, per receipt; "
      "/sqlite: receipts/s as a share of SQLite's in this run\n");
  for (const Level& l : run.transport) {
    const double commit_ms = 1000.0 / l.floor;
    std::printf("transport alone (GET /rest/info), %d client%s: p50 %.1f, p99 %.1f floor commits\n",
                l.clients, l.clients == 1 ? "" : "s", l.p50_ms / commit_ms, l.p99_ms / commit_ms);
  }
  if (on_sqlite) {
    std::printf(
        "target (1 client: p50/fc < %.0f; %d clients: ratio >= %.2f and p99/fc < %.0f): %s\n",
        kTargetP50Commits, kTargetClients, kTargetShare, kTargetP99Commits, met ? "met" : "missed");
  }
  std::printf("\n");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string engines = argc > 2 ? argv[2] : "sqlite";
  if (seconds <= 0)
    Die("usage: receipt_load_bench [SECONDS_PER_LEVEL] [sqlite,postgresql,mariadb]");
  std::vector<EngineRun> runs;
  for (size_t at = 0; at <= engines.size();) {
    const size_t comma = std::min(engines.find(',', at), engines.size());
    const std::string engine = engines.substr(at, comma - at);
    if (engine != "sqlite" && engine != "postgresql" && engine != "mariadb")
      Die("unknown engine '" + engine + "': sqlite, postgresql or mariadb");
    runs.push_back(RunEngine(engine, seconds));
    at = comma + 1;
  }
  const EngineRun* sqlite = runs.front().engine == "sqlite" ? &runs.front() : nullptr;
  for (const EngineRun& run : runs) Print(run, sqlite);
  kvitra::testing::StopDbServers();
  return 0;
}
