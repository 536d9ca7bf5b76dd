// Group commit with a leader: callers hand work in and wait for a round that covers it. The first
// waiter that finds no round under way runs one for everything handed in so far; whatever is
// handed in meanwhile waits for the next round. So a slow round (a disk flush, a durable commit)
// is shared by every caller that arrived during the one before it.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace kvitra {

// Handed in where a round needs nothing but the count: nothing is stored, nothing allocated.
struct NoItem {};

// `Item` is what a round works on; an empty type is not kept, and its rounds take no argument.
template <class Item = NoItem>
class GroupCommit {
 public:
  GroupCommit() = default;
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Returns the item's ticket; tickets count up from 1 in the order of handing in.
  uint64_t HandIn(Item item = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // After a failure no round runs again, so the item would only pile up.
    if constexpr (kKeepsItems) {
      if (!failure_) pending_.push_back(std::move(item));
    }
    return ++handed_in_;
  }

  // Returns once a round that started after `ticket` was handed in has finished. `round` is
  // called with the items handed in since the last round (with nothing for an empty Item),
  // never by two threads at once, and without the lock held. A round that fails fails its
  // tickets and every later one with its error, and none runs again: whatever it did not
  // finish may be lost, so a later round proves nothing about them.
  template <class Round>
  Status WaitCovered(uint64_t ticket, Round&& round) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (covered_ >= ticket) return {};
      if (failure_) return Fail(*failure_);
      if (round_under_way_) {
        round_done_.Wait(mu_);
        continue;
      }
      round_under_way_ = true;
      const uint64_t covers = handed_in_;
      Status done;
      if constexpr (kKeepsItems) {
        std::vector<Item> items;
        items.swap(pending_);
        lock.Unlock();
        done = round(std::move(items));
      } else {
        lock.Unlock();
        done = round();
      }
      lock.Lock();
      round_under_way_ = false;
      if (done)
        covered_ = covers;
      else
        failure_ = std::move(done.error());
      round_done_.NotifyAll();
    }
  }

  // Tickets handed in and not yet covered by a round.
  uint64_t Uncovered() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return handed_in_ - covered_;
  }

  // The failed round's error, once one failed.
  Status Failure() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (failure_) return Fail(*failure_);
    return {};
  }

 private:
  static constexpr bool kKeepsItems = !std::is_empty_v<Item>;
  struct Nothing {};
  using Pending = std::conditional_t<kKeepsItems, std::vector<Item>, Nothing>;

  mutable Mutex mu_;
  CondVar round_done_;
  [[no_unique_address]] Pending pending_ GUARDED_BY(mu_);
  uint64_t handed_in_ GUARDED_BY(mu_) = 0;
  uint64_t covered_ GUARDED_BY(mu_) = 0;  // every ticket up to this one
  bool round_under_way_ GUARDED_BY(mu_) = false;
  std::optional<Error> failure_ GUARDED_BY(mu_);
};

}  // namespace kvitra
