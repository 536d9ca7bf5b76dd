// A random source that hands out the queued draws, then zeros, and records the bounds asked.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "config/random_source.h"

namespace kvitra::testing {

class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::deque<int64_t> draws = {}) : draws_(std::move(draws)) {}
  int64_t Intn(int64_t n) override {
    bounds.push_back(n);
    if (draws_.empty()) return 0;
    int64_t v = draws_.front();
    draws_.pop_front();
    return v;
  }
  std::vector<int64_t> bounds;

 private:
  std::deque<int64_t> draws_;
};

}  // namespace kvitra::testing
