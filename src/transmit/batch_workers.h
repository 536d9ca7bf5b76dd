// The workers of one send pass. Batches run on at most a fixed number of threads, started as
// batches arrive, so a pass over thousands of batches never opens thousands of threads; the
// central server still sees that many batches in flight together.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace kvitra::transmit {

class BatchWorkers {
 public:
  explicit BatchWorkers(std::size_t workers) : max_workers_(workers == 0 ? 1 : workers) {}
  ~BatchWorkers() { Wait(); }
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Queues a batch. Waits while as many batches are queued as there are workers, so the pass
  // reads its rows only as fast as they are sent.
  void Submit(std::function<void()> batch) EXCLUDES(mu_);
  // Waits until every batch submitted has ended (the batch wait counter is back at zero), then
  // ends the workers.
  void Wait() EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  const std::size_t max_workers_;
  Mutex mu_;
  CondVar changed_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t unfinished_ GUARDED_BY(mu_) = 0;  // the batch wait counter
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace kvitra::transmit
