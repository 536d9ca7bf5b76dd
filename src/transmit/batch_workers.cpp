#include "transmit/batch_workers.h"

namespace kvitra::transmit {

void BatchWorkers::Submit(std::function<void()> batch) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < max_workers_; });
  queue_.push_back(std::move(batch));
  ++unfinished_;
  if (queue_.size() > idle_ && threads_.size() < max_workers_) {
    threads_.emplace_back([this] { Work(); });
  }
  changed_.notify_all();
}

void BatchWorkers::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return unfinished_ == 0; });
    closing_ = true;
    changed_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mu_);
  closing_ = false;
}

void BatchWorkers::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
    --idle_;
    if (queue_.empty()) return;
    std::function<void()> batch = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();  // room in the queue
    lock.unlock();
    batch();
    batch = nullptr;  // the batch's rows go before the pass is told it ended
    lock.lock();
    --unfinished_;
    changed_.notify_all();
  }
}

}  // namespace kvitra::transmit
