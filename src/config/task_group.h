// Background tasks that nobody waits for in normal operation (the merchants
// update after a refresh), kept so that the process's shared state can wait for
// them before it goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "core/mutex.h"

namespace kvitra {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; returns at once.
  void Start(std::function<void()> fn) EXCLUDES(tasks_mu_) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    MutexLock lock(tasks_mu_);
    ReapLocked();
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }

  // Waits for every task started so far.
  void Wait() EXCLUDES(tasks_mu_) {
    std::list<Task> tasks;
    {
      MutexLock lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (Task& t : tasks) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins the tasks that have finished.
  void ReapLocked() REQUIRES(tasks_mu_) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Mutex tasks_mu_;  // the task group's lock
  std::list<Task> tasks_ GUARDED_BY(tasks_mu_);
};

}  // namespace kvitra
