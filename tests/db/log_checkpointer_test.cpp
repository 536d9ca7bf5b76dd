#include "db/log_checkpointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace kvitra::db {
namespace {

// Waits (briefly) until the checkpointer has run `runs` times.
bool RanTimes(LogCheckpointer& c, uint64_t runs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.Runs() < runs) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One checkpoint per `every` commits, on the checkpointer's own thread; a failure is said once
// for each new reason; stopping waits for the thread.
TEST(LogCheckpointerTest, RunsEveryFewCommitsAndSaysAFailureOnce) {
  testing::LogCapture log;
  std::atomic<int> calls{0};
  std::atomic<bool> failing{true};
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> on_test_thread{false};
  {
    LogCheckpointer checkpointer(
        [&]() -> Result<bool> {
          if (std::this_thread::get_id() == test_thread) on_test_thread = true;
          ++calls;
          if (failing) return Fail("disk I/O error");
          return true;
        },
        3);
    checkpointer.NoteCommit();
    ASSERT_TRUE(RanTimes(checkpointer, 1)) << "due at the first commit";
    for (int i = 0; i < 2; ++i) checkpointer.NoteCommit();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1) << "not due again before the fourth commit";
    checkpointer.NoteCommit();
    ASSERT_TRUE(RanTimes(checkpointer, 2));
    for (int i = 0; i < 3; ++i) checkpointer.NoteCommit();
    ASSERT_TRUE(RanTimes(checkpointer, 3));
    failing = false;
    for (int i = 0; i < 3; ++i) checkpointer.NoteCommit();
    ASSERT_TRUE(RanTimes(checkpointer, 4));
  }
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(on_test_thread);
  int said = 0;
  for (const std::string& line : log.Lines())
    said += line.find("checkpoint of the database log failed: disk I/O error") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// A checkpoint that stopped short (readers, or commits during the copy) is run again after a
// pause without waiting for the next due commit, until one copies the whole log; then the
// thread waits for commits again.
TEST(LogCheckpointerTest, OneThatStoppedShortIsRunAgainWhenCommitsPause) {
  std::atomic<int> calls{0};
  std::atomic<int> short_runs{2};
  LogCheckpointer checkpointer(
      [&]() -> Result<bool> {
        ++calls;
        return short_runs.fetch_sub(1) <= 0;
      },
      1000, std::chrono::milliseconds(5));
  checkpointer.NoteCommit();
  ASSERT_TRUE(RanTimes(checkpointer, 3)) << "two short copies, then a whole one, no commits";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 3) << "nothing more once the log was copied whole";
}

}  // namespace
}  // namespace kvitra::db
