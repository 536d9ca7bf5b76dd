// The workers of one send pass. Batches run on at most a fixed number of threads, started as
// batches arrive, so a pass over thousands of batches never opens thousands of threads; the
// central server still sees that many batches in flight together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvitra::transmit {

class BatchWorkers {
 public:
  explicit BatchWorkers(std::size_t workers) : max_workers_(workers == 0 ? 1 : workers) {}
  ~BatchWorkers() { Wait(); }
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Queues a batch. Waits while as many batches are queued as there are workers, so the pass
  // reads its rows only as fast as they are sent.
  void Submit(std::function<void()> batch);
  // Waits until every batch submitted has ended (the batch wait counter is back at zero), then
  // ends the workers.
  void Wait();

 private:
  void Work();

  const std::size_t max_workers_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t unfinished_ = 0;               // guarded by mu_: the batch wait counter
  std::size_t idle_ = 0;                     // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
};

}  // namespace kvitra::transmit
