// The background sends of SEND_ONLY services: a fixed number of worker threads, started as
// work arrives, and a bounded queue. A service that never answers holds a worker only for
// its time limit, and a flood of receipts never opens a thread per receipt.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvitra::exchange {

class BackgroundSends {
 public:
  BackgroundSends(std::size_t workers, std::size_t maxQueued);
  // Drops what is still queued and waits for the sends under way.
  ~BackgroundSends();
  BackgroundSends(const BackgroundSends&) = delete;
  BackgroundSends& operator=(const BackgroundSends&) = delete;

  // Queues the send; false (and nothing queued) when the queue is full.
  bool Post(std::function<void()> send);
  // Waits until every send posted so far has ended (tests).
  void Drain();

 private:
  void Work();

  const std::size_t max_workers_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t busy_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
};

}  // namespace kvitra::exchange
