// The background sends of SEND_ONLY services: a fixed number of worker threads, started as
// work arrives, and a bounded queue. A service that never answers holds a worker only for
// its time limit, and a flood of receipts never opens a thread per receipt.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace kvitra::exchange {

class BackgroundSends {
 public:
  BackgroundSends(std::size_t workers, std::size_t max_queued);
  // Drops what is still queued and waits for the sends under way.
  ~BackgroundSends();
  BackgroundSends(const BackgroundSends&) = delete;
  BackgroundSends& operator=(const BackgroundSends&) = delete;

  // Queues the send; false (and nothing queued) when the queue is full.
  bool Post(std::function<void()> send) EXCLUDES(mu_);
  // Waits until every send posted so far has ended (tests).
  void Drain() EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  const std::size_t max_workers_;
  const std::size_t max_queued_;
  Mutex mu_;
  CondVar changed_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t busy_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace kvitra::exchange
