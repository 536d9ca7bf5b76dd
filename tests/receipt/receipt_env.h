// A registered terminal on SQLite for the receipt pieces: keys, a configuration record with a
// terminal number, the daily counters and a clock that stands still.
#pragma once

#include <chrono>
#include <memory>

#include "config/config_record.h"
#include "config/terminal_env.h"
#include "db/sequence.h"
#include "support/manual_clock.h"

namespace kvitra::testing {

// 12:00 UTC of the date: the same calendar day in every zone the tests run in.
inline TimePoint NoonUtc(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(12);
}

class ReceiptEnvTest : public TerminalEnvTest {
 protected:
  void SetUp() override {
    TerminalEnvTest::SetUp();
    config_ = std::make_unique<ConfigHolder>(Settings(), *rows_, *keys_);
    config_->GetConfig().With([](Config& c) {
      c.PosID = 7;
      c.PosNo = "10000123";
    });
    sequences_ = std::make_unique<db::Sequences>(*database_, clock_);
  }

  ManualClock clock_{NoonUtc(2026, 12, 14)};
  std::unique_ptr<ConfigHolder> config_;
  std::unique_ptr<db::Sequences> sequences_;
};

}  // namespace kvitra::testing
