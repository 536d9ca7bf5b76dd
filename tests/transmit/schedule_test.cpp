// The hourly loop, driven by a clock the test moves.
#include <gtest/gtest.h>

#include <future>

#include "support/log_capture.h"
#include "transmit/transmit_env.h"

namespace kvitra::transmit {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using FakeCentral = testing::FakeCentralServer;

// Starts the receipt schedule and steps through it with the fake clock. A loop asleep on that
// clock has finished its pass, so the tests wait for a sleeper before they read requests, rows or
// logs and before they move time on.
class ScheduleTest : public testing::TransmitTest {};

TEST_F(ScheduleTest, RefreshesAndSendsAtOnceThenEveryHourAfterThePass) {
  InsertPending(3);
  LogCapture logs;
  state_->transmit.StartReceiptSchedule();
  ASSERT_TRUE(clock_.WaitForSleepers(1));

  std::vector<std::string> order;
  for (const testing::RecordedRequest& r : central_.Requests()) order.push_back(r.path);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], FakeCentral::kGetConfig);
  EXPECT_EQ(central_.Count(FakeCentral::kReceipt), 1u);
  EXPECT_TRUE(logs.Contains("receipts sending process is successfully finished."));

  clock_.Advance(59min);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(central_.Count(FakeCentral::kGetConfig), 1u);

  // Completes the hour. Waiting for the new requests first proves that the loop woke; the sleep
  // after them proves that the pass, with its marking, is over.
  clock_.Advance(1min);
  ASSERT_TRUE(central_.WaitForCount(FakeCentral::kGetConfig, 2));
  ASSERT_TRUE(central_.WaitForCount(FakeCentral::kReceipt, 2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  for (const db::ReceiptEntity& row : AllRows()) EXPECT_EQ(row.TryNum, 2);
}

TEST_F(ScheduleTest, AFailedPassIsLoggedAndTheLoopGoesOn) {
  // Two failures in one round: the refresh gets a 502 and the send finds no terminal. Both are
  // logged, so the first does not keep the second step from running.
  state_->config.GetConfig().With([](Config& c) { c.PosID = 0; });
  central_.SetStatus(FakeCentral::kGetConfig, 502);
  LogCapture logs;
  state_->transmit.StartReceiptSchedule();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(logs.Contains("Update Config error: Server Error: status=502"));
  EXPECT_TRUE(logs.Contains("schedule error: Kvitra is not configured"));

  // Stopping wakes the sleeping loop at once, however far the next pass is.
  auto stopped = std::async(std::launch::async, [&] { state_->transmit.StopReceiptSchedule(); });
  // The fake clock is not moved here, so the loop cannot have ended by sleeping out its hour.
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace kvitra::transmit
