#include "exchange/background_sends.h"

namespace kvitra::exchange {

BackgroundSends::BackgroundSends(std::size_t workers, std::size_t max_queued)
    : max_workers_(workers == 0 ? 1 : workers), max_queued_(max_queued) {}

BackgroundSends::~BackgroundSends() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
    // The threads are joined only after mu_ is released, since Work needs it to see stopping_ and
    // return; sends still queued are dropped.
    threads.swap(threads_);
  }
  changed_.NotifyAll();
  for (std::thread& t : threads) t.join();
}

bool BackgroundSends::Post(std::function<void()> send) {
  {
    MutexLock lock(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(send));
    // With 2 threads, 1 busy and 2 sends queued, idle is 1, below 2, so a third thread starts if
    // max_workers_ allows.
    const std::size_t idle = threads_.size() - busy_;
    if (idle < queue_.size() && threads_.size() < max_workers_)
      threads_.emplace_back([this] { Work(); });
  }
  changed_.NotifyAll();  // a worker, not only a Drain() waiting on the same condition
  return true;
}

void BackgroundSends::Drain() {
  MutexLock lock(mu_);
  while (!queue_.empty() || busy_ != 0) changed_.Wait(mu_);
}

void BackgroundSends::Work() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) changed_.Wait(mu_);
    if (stopping_) return;
    std::function<void()> send = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.Unlock();
    send();
    lock.Lock();
    --busy_;
    changed_.NotifyAll();
  }
}

}  // namespace kvitra::exchange
