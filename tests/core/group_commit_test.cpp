#include "core/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kvitra {
namespace {

TEST(GroupCommitTest, ARoundTakesWhatWasHandedInBeforeItStarted) {
  GroupCommit<int> group;
  std::vector<std::vector<int>> rounds;
  uint64_t late = 0;
  auto round = [&](std::vector<int> items) -> Status {
    // Handed in while this round runs: left for the next one.
    if (rounds.empty()) late = group.HandIn(4);
    rounds.push_back(std::move(items));
    return {};
  };
  const uint64_t first = group.HandIn(1);
  group.HandIn(2);
  const uint64_t third = group.HandIn(3);
  EXPECT_EQ(group.Uncovered(), 3u);

  ASSERT_TRUE(group.WaitCovered(first, round));
  EXPECT_EQ(rounds, (std::vector<std::vector<int>>{{1, 2, 3}}));
  EXPECT_EQ(group.Uncovered(), 1u);
  // Already covered: no round runs for it.
  ASSERT_TRUE(group.WaitCovered(third, round));
  EXPECT_EQ(rounds.size(), 1u);

  ASSERT_TRUE(group.WaitCovered(late, round));
  EXPECT_EQ(rounds, (std::vector<std::vector<int>>{{1, 2, 3}, {4}}));
  EXPECT_EQ(group.Uncovered(), 0u);
  EXPECT_TRUE(group.Failure());
}

// Many threads hand in and wait; round number `fail_round` (0: none) fails. Every ticket that
// returns success was in a round that had finished, a ticket that fails was in no round that
// succeeded, the failures are exactly the tickets after the last covered one, and rounds never
// overlap.
TEST(GroupCommitTest, EveryTicketWaitsForARoundThatCoversItAndAFailureSticks) {
  for (const int fail_round : {0, 3}) {
    SCOPED_TRACE(fail_round);
    constexpr int k_threads = 8, k_per_thread = 200;
    GroupCommit<int> group;
    std::mutex seen_mu;
    std::set<int> committed;  // items of the rounds that succeeded
    int rounds = 0;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto round = [&](std::vector<int> items) -> Status {
      if (++running > 1) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      --running;
      std::lock_guard<std::mutex> lock(seen_mu);
      if (++rounds == fail_round) return Fail("disk gone", ErrorKind::kUnavailable);
      committed.insert(items.begin(), items.end());
      return {};
    };

    std::atomic<int> uncovered{0}, wrong_error{0};
    std::vector<std::vector<std::pair<uint64_t, bool>>> outcomes(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < k_per_thread; ++i) {
          const int item = t * k_per_thread + i;
          const uint64_t ticket = group.HandIn(item);
          Status status = group.WaitCovered(ticket, round);
          {
            std::lock_guard<std::mutex> lock(seen_mu);
            if (status.has_value() != committed.contains(item)) ++uncovered;
          }
          if (!status && (status.error().message != "disk gone" ||
                          status.error().kind != ErrorKind::kUnavailable))
            ++wrong_error;
          outcomes[t].emplace_back(ticket, status.has_value());
        }
      });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(uncovered.load(), 0);
    EXPECT_EQ(wrong_error.load(), 0);
    uint64_t last_ok = 0, first_failed = UINT64_MAX;
    for (const auto& per_thread : outcomes) {
      for (const auto& [ticket, ok] : per_thread) {
        if (ok) last_ok = std::max(last_ok, ticket);
        if (!ok) first_failed = std::min(first_failed, ticket);
      }
    }
    EXPECT_LT(last_ok, first_failed);
    if (fail_round == 0) {
      EXPECT_EQ(committed.size(), static_cast<size_t>(k_threads * k_per_thread));
      EXPECT_EQ(group.Uncovered(), 0u);
      EXPECT_TRUE(group.Failure());
      EXPECT_LT(rounds, k_threads * k_per_thread);  // waiters shared rounds
    } else {
      EXPECT_EQ(rounds, fail_round);
      EXPECT_EQ(group.Uncovered(), k_threads * k_per_thread - last_ok);
      EXPECT_EQ(group.Failure().error().message, "disk gone");
      // Sticky: a later ticket fails without a round, an earlier one stays covered.
      EXPECT_FALSE(group.WaitCovered(group.HandIn(-1), round));
      EXPECT_EQ(rounds, fail_round);
      EXPECT_TRUE(group.WaitCovered(last_ok, round));
    }
  }
}

// An empty item is only counted; its rounds take no argument.
TEST(GroupCommitTest, EmptyItemsAreCountedOnly) {
  GroupCommit<> group;
  int rounds = 0;
  auto round = [&]() -> Status {
    ++rounds;
    return {};
  };
  group.HandIn();
  const uint64_t second = group.HandIn();
  ASSERT_TRUE(group.WaitCovered(second, round));
  ASSERT_TRUE(group.WaitCovered(1, round));
  EXPECT_EQ(rounds, 1);
  static_assert(sizeof(GroupCommit<>) < sizeof(GroupCommit<int>));
}

}  // namespace
}  // namespace kvitra
