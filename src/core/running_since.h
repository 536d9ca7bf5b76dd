// When an operation that runs one at a time began, so a report can tell one that runs long.
#pragma once

#include <optional>

#include "core/clock.h"
#include "core/mutex.h"

namespace kvitra {

class RunningSince {
 public:
  // Marks the operation running from `start` until the scope ends.
  class Scope {
   public:
    Scope(RunningSince& owner, TimePoint start) : owner_(owner) { owner_.Set(start); }
    ~Scope() { owner_.Set(std::nullopt); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RunningSince& owner_;
  };

  // When the operation under way began; nullopt when none runs.
  std::optional<TimePoint> Since() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return since_;
  }

 private:
  void Set(std::optional<TimePoint> since) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    since_ = since;
  }

  mutable Mutex mu_;
  std::optional<TimePoint> since_ GUARDED_BY(mu_);
};

}  // namespace kvitra
