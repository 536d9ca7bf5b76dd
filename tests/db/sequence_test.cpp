#include "db/sequence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "db/engines.h"

namespace kvitra::db {
namespace {

// A local wall-clock moment, as the process's time zone sees it.
TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A scratch folder in memory-backed storage.
struct ShmDir {
  ShmDir() : path(std::filesystem::path("/dev/shm") / ("kvitra-seq-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~ShmDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

class SequenceTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    holder_ = std::make_unique<DatabaseHolder>(
        SettingsSource::ForFile(testing::WriteIni(dir_, settings_, dir_.str())), options_);
    sequences_ = std::make_unique<Sequences>(*holder_, clock_);
  }
  uint64_t StoredValue(const std::string& id) {
    auto db = holder_->GetDatabase();
    auto row = (*db)->First<SequenceEntity>({"\"id\" = ?", {id}});
    EXPECT_TRUE(row) << row.error().message;
    return row ? row->Value : 0;
  }

  testing::ManualClock clock_;
  std::unique_ptr<DatabaseHolder> holder_;
  std::unique_ptr<Sequences> sequences_;
};

TEST_P(SequenceTest, NumbersOfOneDayAndTheResetAfterLocalMidnight) {
  clock_.Set(Local(2024, 3, 5, 23, 59, 50));
  auto& seq = *sequences_;

  EXPECT_EQ(seq.NextSeqWithMax("a", 0, 0), 0u);
  EXPECT_EQ(StoredValue("a"), 1u);
  EXPECT_EQ(seq.NextSeqWithMax("a", 0, 0), 1u);

  for (uint64_t want = 0; want <= 3; ++want) EXPECT_EQ(seq.NextSeqWithMax("b", 0, 3), want);
  auto over = seq.NextSeqWithMax("b", 0, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "sequence value out of range");
  EXPECT_EQ(StoredValue("b"), 4u);

  // The type is looked at only when a reset is due.
  EXPECT_EQ(seq.NextSeqWithMax("a", 1, 0), 2u);
  auto bad = seq.NextSeqWithMax("new", 1, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid refresh type");

  // Midnight itself still belongs to the old day; the next second starts again at 0.
  clock_.Set(Local(2024, 3, 6, 0, 0, 0));
  EXPECT_FALSE(seq.NextSeqWithMax("b", 0, 3));
  EXPECT_EQ(seq.NextSeqWithMax("a", 0, 0), 3u);
  clock_.Advance(std::chrono::seconds(1));
  auto due = seq.NextSeqWithMax("a", 1, 0);
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().message, "invalid refresh type");
  EXPECT_EQ(seq.NextSeqWithMax("b", 0, 3), 0u);
  EXPECT_EQ(seq.NextSeqWithMax("a", 0, 0), 0u);
  EXPECT_EQ(seq.NextSeqWithMax("a", 0, 0), 1u);
}

TEST_P(SequenceTest, SeveralCountersAtOnceAreStoredAllOrNone) {
  clock_.Set(Local(2024, 3, 5, 12, 0, 0));
  const std::string_view first[] = {"c", "d", "c"};
  auto drawn = sequences_->NextSeqsWithMax(first, 0, 0);
  ASSERT_TRUE(drawn) << drawn.error().message;
  EXPECT_EQ(*drawn, (std::vector<uint64_t>{0, 0, 1}));
  EXPECT_EQ(StoredValue("c"), 2u);
  EXPECT_EQ(StoredValue("d"), 1u);

  // "c" is past the maximum: "d" before it and the new "e" after it do not move either ("e"
  // has its row from its first sight on).
  const std::string_view refused[] = {"d", "c", "e"};
  auto over = sequences_->NextSeqsWithMax(refused, 0, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "sequence value out of range");
  EXPECT_EQ(StoredValue("d"), 1u);
  EXPECT_EQ(StoredValue("e"), 0u);
  const std::string_view after[] = {"d", "e"};
  EXPECT_EQ(sequences_->NextSeqsWithMax(after, 0, 1), (std::vector<uint64_t>{1, 0}));
}

// Numbers drawn in memory reach the disk with the commit that stores their counters, and a
// commit that stores them never takes a counter back, whichever commits first.
TEST_P(SequenceTest, DrawnNumbersAreStoredByTheCommitThatUsesThem) {
  clock_.Set(Local(2024, 3, 5, 12, 0, 0));
  const std::string_view f[] = {"f"};
  EXPECT_EQ(sequences_->DrawSeqsWithMax(f, 0, 0), (std::vector<uint64_t>{0}));
  EXPECT_EQ(StoredValue("f"), 0u) << "drawn, not yet stored";
  EXPECT_EQ(sequences_->DrawSeqsWithMax(f, 0, 0), (std::vector<uint64_t>{1}));
  auto db = holder_->GetDatabase();
  // A transaction that fails stores nothing; the numbers stay drawn in memory.
  EXPECT_FALSE((*db)->Transaction([&](Session& s) -> Status {
    if (Status stored = sequences_->StoreCounters(s, f); !stored) return stored;
    return Fail("the receipt could not be stored");
  }));
  EXPECT_EQ(StoredValue("f"), 0u);
  EXPECT_EQ(sequences_->DrawSeqsWithMax(f, 0, 0), (std::vector<uint64_t>{2}));
  ASSERT_TRUE((*db)->Transaction([&](Session& s) { return sequences_->StoreCounters(s, f); }));
  EXPECT_EQ(StoredValue("f"), 3u);
  // A new process reads the stored value.
  Sequences restarted(*holder_, clock_);
  EXPECT_EQ(restarted.NextSeqWithMax("f", 0, 0), 3u);
}

TEST_P(SequenceTest, ConcurrentCallersNeverShareANumber) {
  clock_.Set(Local(2024, 3, 5, 12, 0, 0));
  // The lock is what is tested here, not the disk: on SQLite keep the file in memory-backed
  // storage so 8000 durable commits do not wait for 8000 flushes.
  std::optional<ShmDir> shm;
  if (sqlite() && std::filesystem::is_directory("/dev/shm")) {
    shm.emplace();
    holder_ = std::make_unique<DatabaseHolder>(
        SettingsSource::ForFile(testing::WriteIni(dir_, settings_, shm->path.string())), options_);
    sequences_ = std::make_unique<Sequences>(*holder_, clock_);
  }
  constexpr int k_threads = 8, k_each = 1000;
  std::vector<std::vector<uint64_t>> got(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_each; ++i) {
        auto n = sequences_->NextSeqWithMax("shared", 0, 0);
        ASSERT_TRUE(n) << n.error().message;
        got[t].push_back(*n);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), size_t{k_threads * k_each});
  EXPECT_EQ(*all.rbegin(), uint64_t{k_threads * k_each - 1});
}

INSTANTIATE_TEST_SUITE_P(Engines, SequenceTest, KVITRA_ALL_ENGINES);

TEST(RefreshSequence, SetsValueZeroAndTheNextLocalMidnight) {
  testing::ManualClock clock;
  clock.Set(Local(2024, 12, 31, 0, 0, 0));
  SequenceEntity row{"x", 42, 0};
  ASSERT_TRUE(refreshSequence(0, row, clock));
  EXPECT_EQ(row.Value, 0u);
  EXPECT_EQ(row.RefreshTime,
            uint64_t(std::chrono::system_clock::to_time_t(Local(2025, 1, 1, 0, 0, 0))));
  row.Value = 5;
  auto bad = refreshSequence(2, row, clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid refresh type");
  EXPECT_EQ(row.Value, 5u);
}

}  // namespace
}  // namespace kvitra::db
