/*
 * Submit, the worker threads and Wait share one mutex and one condition variable. A thread runs
 * its batches unlocked, and it exits once Wait has seen the last batch end and set closing_.
 */
#include "transmit/batch_workers.h"

namespace kvitra::transmit {

void BatchWorkers::Submit(std::function<void()> batch) {
  MutexLock lock(mu_);
  while (queue_.size() >= max_workers_) changed_.Wait(mu_);
  queue_.push_back(std::move(batch));
  ++unfinished_;
  // A woken thread counts as idle until it gets the mutex, so the queue length is compared with
  // idle_: two queued batches and one idle thread start a second.
  if (queue_.size() > idle_ && threads_.size() < max_workers_) {
    threads_.emplace_back([this] { Work(); });
  }
  changed_.NotifyAll();
}

void BatchWorkers::Wait() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    while (unfinished_ != 0) changed_.Wait(mu_);
    closing_ = true;
    changed_.NotifyAll();
    // Joined outside the mutex, which the threads need in order to exit.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(mu_);
  closing_ = false;
}

void BatchWorkers::Work() {
  MutexLock lock(mu_);
  while (true) {
    ++idle_;
    while (queue_.empty() && !closing_) changed_.Wait(mu_);
    --idle_;
    if (queue_.empty()) return;
    std::function<void()> batch = std::move(queue_.front());
    queue_.pop_front();
    changed_.NotifyAll();  // room in the queue
    lock.Unlock();
    batch();
    batch = nullptr;  // the batch's rows go before the pass is told it ended
    lock.Lock();
    --unfinished_;
    changed_.NotifyAll();
  }
}

}  // namespace kvitra::transmit
