// A clock that stands still until a test moves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "core/clock.h"

namespace kvitra::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)))
      : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(by);
    moved_.notify_all();
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
    moved_.notify_all();
  }

  // Sleeps until the test has moved the clock to `deadline`.
  bool SleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    moved_.notify_all();
    const bool reached = moved_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    return reached;
  }

  // Waits (in real time) until `n` threads sleep on this clock; false after `timeout`.
  bool WaitForSleepers(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return moved_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any moved_;
  mutable std::size_t sleepers_ = 0;
  TimePoint now_;
};

}  // namespace kvitra::testing
