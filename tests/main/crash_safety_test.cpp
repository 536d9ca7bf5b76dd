// The built program killed with SIGKILL while several tills post sales, then started again on the
// same folder, a few times over: every receipt answered 200 is on disk and opens to the answered
// document, is answered again unchanged when posted again with its Idempotency-Key, and no id or
// lottery number is handed out twice or goes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/answered_receipts.h"
#include "main/kvitra_binary.h"
#include "support/service_process.h"

namespace kvitra {
namespace {

using testing::Answered;
using testing::ExpectAnsweredAgainUnchanged;
using testing::ExpectNothingLostOrRepeated;
using testing::PostUntilGone;
using testing::ServiceProcess;

using testing::kBinary;

constexpr int kKillRounds = 15;
constexpr int kClients = 4;
// Kill moments after the first post of a round; the upper end leaves every round a few dozen
// receipts even on a slow disk.
constexpr int kKillAfterMinMs = 20;
constexpr int kKillAfterMaxMs = 900;

TEST(CrashSafetyTest, AnsweredReceiptsSurviveKillsAndNothingIsHandedOutTwice) {
  const uint64_t seed = testing::CrashSeed();
  SCOPED_TRACE(testing::CrashSeedTrace(seed));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> kill_after(kKillAfterMinMs, kKillAfterMaxMs);

  ServiceProcess service(kBinary);
  Status ready = testing::RegisterAndDeliver(service);
  ASSERT_TRUE(ready) << ready.error().message;

  std::mutex mu;
  std::vector<Answered> answered;
  std::vector<std::string> failures;
  // The last round is not killed mid-way: the program serves again after the crashes.
  for (int round = 0; round <= kKillRounds; ++round) {
    auto started = service.Start();
    ASSERT_TRUE(started) << started.error().message;
    if (round == kKillRounds) {
      ExpectAnsweredAgainUnchanged(service, answered, round);
      service.Kill();
      break;
    }
    std::atomic<bool> posting{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(PostUntilGone, service.Port(), round, c, std::ref(mu),
                           std::ref(answered), std::ref(failures), std::ref(posting), nullptr);
    }
    while (!posting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after(random)));
    service.Kill();
    for (std::thread& t : clients) t.join();
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed posts, the first: " << failures[0];

  ExpectNothingLostOrRepeated(service, answered, kKillRounds);
}

}  // namespace
}  // namespace kvitra
