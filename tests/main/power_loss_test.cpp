// The power cut while tills post sales, a few times over. A kill keeps what the system holds in
// memory for the disk; a power cut keeps only what a flush put on it. The flush interposer keeps
// each file of the database as of the start of its last successful flush; after the cut the
// folder is rebuilt from those copies and the program started on it again. The cut comes at a
// random moment, just before a flush of the log, or just before a flush of the database file
// (a checkpoint that copied the whole log, which comes once the tills pause). Every rebuilt
// database passes SQLite's integrity check, every receipt answered 200 before a cut is stored as
// answered, and no id or lottery number is handed out twice or goes back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "main/answered_receipts.h"
#include "main/kvitra_binary.h"
#include "support/service_process.h"

namespace kvitra {
namespace {

namespace fs = std::filesystem;

using testing::Answered;
using testing::ExpectAnsweredAgainUnchanged;
using testing::ExpectNothingLostOrRepeated;
using testing::kBinary;
using testing::PostUntilGone;
using testing::ServiceProcess;

constexpr int kCutRounds = 12;
// The cut at a random moment after the first post, when no flush comes first.
constexpr int kCutAfterMinMs = 20;
constexpr int kCutAfterMaxMs = 600;
// Long enough for a flush to come on a slow, busy machine (every flush copies the log, which
// grows over the rounds as nothing checkpoints it at a cut). A round ends at its cut, so the
// wait is only used up when no cut comes.
constexpr int kCheckpointWaitMs = 10000;
constexpr int kLastLogFlushCut = 40;
// What a flush makes durable; the shared memory index is rebuilt from them.
constexpr const char* kDurableFiles[] = {"kvitra.db", "kvitra.db-wal"};

enum class Cut { kAnyMoment, kBeforeLogFlush, kBeforeCheckpoint };

// The folder as the power cut left it: each file as of its last flush, or none if never flushed.
void RebuildAsCut(const fs::path& work, const fs::path& kept) {
  for (const char* name : kDurableFiles) {
    if (fs::exists(kept / name))
      fs::copy_file(kept / name, work / name, fs::copy_options::overwrite_existing);
    else
      fs::remove(work / name);
  }
  fs::remove(work / "kvitra.db-shm");
}

// What is in the folder now is durable: the flushes of the next run start from it.
void KeepAsIs(const fs::path& work, const fs::path& kept) {
  fs::remove_all(kept);
  fs::create_directories(kept);
  for (const char* name : kDurableFiles)
    if (fs::exists(work / name)) fs::copy_file(work / name, kept / name);
}

// SQLite's own check of the rebuilt files, without a checkpoint on close that would change them.
std::string IntegrityCheck(const fs::path& database) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    result = "cannot open: " + std::string(sqlite3_errmsg(db));
  } else {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    while (check && sqlite3_step(check) == SQLITE_ROW)
      result += reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    if (!check) result = sqlite3_errmsg(db);
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  fs::remove(database.string() + "-shm");
  return result;
}

TEST(PowerLossTest, AnsweredReceiptsSurviveCutsAndNothingIsHandedOutTwice) {
  const uint64_t seed = testing::CrashSeed();
  SCOPED_TRACE(testing::CrashSeedTrace(seed));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> cut_after(kCutAfterMinMs, kCutAfterMaxMs);
  std::uniform_int_distribution<int> log_flush(1, kLastLogFlushCut);

  ServiceProcess service(kBinary);
  Status ready = testing::RegisterAndDeliver(service);
  ASSERT_TRUE(ready) << ready.error().message;
  const fs::path work = service.WorkDir();
  const fs::path kept = service.Dir().path() / "kept";

  std::mutex mu;
  std::vector<Answered> answered;
  std::vector<std::string> failures;
  int checkpoint_rounds = 0, checkpoint_cuts = 0;
  for (int round = 0; round < kCutRounds; ++round) {
    const auto cut = static_cast<Cut>(round % 3);
    checkpoint_rounds += cut == Cut::kBeforeCheckpoint;
    const int tills = cut != Cut::kBeforeCheckpoint && round % 2 ? 1 : 4;
    std::vector<std::string> env = {"KVITRA_SYNC_FAIL_PATH=" + work.string() + "/kvitra.db*",
                                    "KVITRA_SYNC_KEEP_DIR=" + kept.string()};
    int wait_ms = cut_after(random);
    if (cut == Cut::kBeforeLogFlush) {
      env.push_back("KVITRA_SYNC_CUT_PATH=*-wal");
      env.push_back("KVITRA_SYNC_CUT_AT=" + std::to_string(log_flush(random)));
      wait_ms = kCheckpointWaitMs;
    } else if (cut == Cut::kBeforeCheckpoint) {
      env.push_back("KVITRA_SYNC_CUT_PATH=*/kvitra.db");
      env.push_back("KVITRA_SYNC_CUT_AT=1");
      wait_ms = kCheckpointWaitMs;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + env.back());
    KeepAsIs(work, kept);
    service.SetEnvironment(testing::WithFlushInterposer(env));
    // A cut may come while the program opens its database: the checkpoint due at its first
    // commit copies the log the earlier rounds left.
    if (auto started = service.Start(); !started) {
      ASSERT_NE(cut, Cut::kAnyMoment) << started.error().message;
      if (cut == Cut::kBeforeCheckpoint) ++checkpoint_cuts;
    } else {
      std::atomic<bool> posting{false};
      std::atomic<bool> pause{false};
      std::vector<std::thread> clients;
      for (int c = 0; c < tills; ++c) {
        clients.emplace_back(PostUntilGone, service.Port(), round, c, std::ref(mu),
                             std::ref(answered), std::ref(failures), std::ref(posting), &pause);
      }
      while (!posting) std::this_thread::yield();
      // A checkpoint copies the whole log, and flushes the database file, once the tills pause.
      if (cut == Cut::kBeforeCheckpoint) {
        std::this_thread::sleep_for(std::chrono::milliseconds(cut_after(random)));
        pause = true;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      while (service.Running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (cut == Cut::kBeforeCheckpoint && !service.Running()) ++checkpoint_cuts;
      service.Kill();
      for (std::thread& t : clients) t.join();
    }
    service.Kill();
    RebuildAsCut(work, kept);
    ASSERT_EQ(IntegrityCheck(work / "kvitra.db"), "ok");
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed posts, the first: " << failures[0];
  EXPECT_EQ(checkpoint_cuts, checkpoint_rounds) << "rounds whose checkpoint did not come";

  service.SetEnvironment({});
  ASSERT_TRUE(service.Start()) << service.Output();
  ExpectAnsweredAgainUnchanged(service, answered, kCutRounds);
  service.Kill();
  ExpectNothingLostOrRepeated(service, answered, kCutRounds);
}

}  // namespace
}  // namespace kvitra
