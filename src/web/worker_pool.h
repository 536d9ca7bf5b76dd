// An elastic thread pool for request handlers, which may block for a long time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvitra::web {

// Idle workers are reused; when none is idle a new thread starts (up to maxThreads), so a
// handler stuck on a slow peer never holds up other requests. Workers idle for longer than
// idleTimeout exit.
class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout);
  ~WorkerPool();  // runs the queued tasks, then joins every worker

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Work();
  void JoinFinishedLocked();

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // exited after idling; joined later
};

}  // namespace kvitra::web
