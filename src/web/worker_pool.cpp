#include "web/worker_pool.h"

#include <utility>

namespace kvitra::web {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unordered_map<std::thread::id, std::thread> running;
  {
    MutexLock lock(pool_mu_);
    stopping_ = true;
    running.swap(threads_);
  }
  wake_.NotifyAll();
  for (auto& [id, t] : running) t.join();
  MutexLock lock(pool_mu_);
  JoinFinishedLocked();
}

void WorkerPool::Submit(std::function<void()> task) {
  MutexLock lock(pool_mu_);
  tasks_.push_back(std::move(task));
  JoinFinishedLocked();
  // Every queued task needs a worker of its own: an idle one, or else a new thread.
  if (tasks_.size() <= idle_) {
    wake_.NotifyOne();
  } else if (threads_.size() < max_threads_ && !stopping_) {
    std::thread t(&WorkerPool::Work, this);
    const auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  }
}

void WorkerPool::JoinFinishedLocked() {
  for (auto& t : finished_) t.join();
  finished_.clear();
}

void WorkerPool::Work() {
  MutexLock lock(pool_mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.Unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.Lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
    while (tasks_.empty() && !stopping_ && wake_.WaitUntil(pool_mu_, deadline)) {
    }
    const bool woken = !tasks_.empty() || stopping_;
    --idle_;
    if (!woken && !stopping_) {
      // Idle too long: leave, and let the next Submit (or the destructor) join this thread.
      auto self = threads_.find(std::this_thread::get_id());
      if (self != threads_.end()) {
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
      }
      return;
    }
  }
}

}  // namespace kvitra::web
