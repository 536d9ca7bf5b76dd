// An elastic thread pool for request handlers, which may block for a long time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"

namespace kvitra::web {

// Idle workers are reused; when none is idle a new thread starts (up to max_threads), so a
// handler stuck on a slow peer never holds up other requests. Workers idle for longer than
// idle_timeout exit.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~WorkerPool();  // runs the queued tasks, then joins every worker

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task) EXCLUDES(pool_mu_);

 private:
  void Work() EXCLUDES(pool_mu_);
  void JoinFinishedLocked() REQUIRES(pool_mu_);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  Mutex pool_mu_;  // the handler pool's lock
  CondVar wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(pool_mu_);
  std::size_t idle_ GUARDED_BY(pool_mu_) = 0;
  bool stopping_ GUARDED_BY(pool_mu_) = false;
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(pool_mu_);
  // Exited after idling; joined later.
  std::vector<std::thread> finished_ GUARDED_BY(pool_mu_);
};

}  // namespace kvitra::web
