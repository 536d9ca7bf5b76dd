#include "db/shared_log_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kvitra::db {
namespace {

// Every waiter returns only after a flush that started after its commit, and concurrent
// commits share flushes.
TEST(SharedLogFlushTest, EachCommitWaitsForAFlushStartedAfterIt) {
  std::atomic<int> started{0}, finished{0}, running{0};
  std::atomic<bool> overlapped{false};
  SharedLogFlush flush([&]() -> Status {
    ++started;
    if (++running > 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    --running;
    ++finished;
    return {};
  });

  constexpr int k_threads = 8, k_commits = 100;
  std::atomic<int> uncovered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < k_commits; ++i) {
        // A flush that had started before this point cannot cover the commit below.
        const int started_before = started.load();
        const uint64_t commit = flush.NoteCommit();
        ASSERT_TRUE(flush.WaitDurable(commit));
        // Flushes run one at a time, so the next one to start has finished.
        if (finished.load() < started_before + 1) ++uncovered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(uncovered, 0);
  EXPECT_FALSE(overlapped);
  EXPECT_LT(finished.load(), k_threads * k_commits / 2);
  // A commit already covered costs nothing more.
  const int flushes = finished.load();
  EXPECT_TRUE(flush.WaitDurable(1));
  EXPECT_EQ(finished.load(), flushes);
}

TEST(SharedLogFlushTest, AFailedFlushFailsItsCommitsAndEveryLaterOne) {
  int calls = 0;
  SharedLogFlush flush([&]() -> Status {
    ++calls;
    if (calls == 2) return Fail("flush wal: Input/output error");
    return {};
  });
  ASSERT_TRUE(flush.WaitDurable(flush.NoteCommit()));
  const uint64_t lost = flush.NoteCommit();
  auto failed = flush.WaitDurable(lost);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("Input/output error"), std::string::npos);
  // The disk may have dropped what it could not write: a later flush proves nothing.
  EXPECT_FALSE(flush.WaitDurable(flush.NoteCommit()));
  EXPECT_EQ(calls, 2);
  // What was on disk before stays so.
  EXPECT_TRUE(flush.WaitDurable(1));
}

}  // namespace
}  // namespace kvitra::db
