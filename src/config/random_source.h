// Randomness seam: production draws from a generator seeded from the clock at
// start-up; tests give fixed draws.
#pragma once

#include <cstdint>
#include <random>

#include "core/clock.h"
#include "core/mutex.h"

namespace kvitra {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform over 0 to n - 1 (n > 0).
  virtual int64_t Intn(int64_t n) = 0;
};

class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(const Clock& clock)
      : engine_(static_cast<uint64_t>(clock.Now().time_since_epoch().count())) {}

  int64_t Intn(int64_t n) override {
    MutexLock lock(engine_mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }

 private:
  Mutex engine_mu_;
  std::mt19937_64 engine_ GUARDED_BY(engine_mu_);
};

}  // namespace kvitra
