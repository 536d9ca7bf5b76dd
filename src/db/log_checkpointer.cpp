#include "db/log_checkpointer.h"

#include "core/log.h"

namespace kvitra::db {

LogCheckpointer::LogCheckpointer(Checkpoint checkpoint, uint64_t every,
                                 std::chrono::milliseconds retry_after)
    : checkpoint_(std::move(checkpoint)),
      every_(every == 0 ? 1 : every),
      retry_after_(retry_after) {
  thread_ = std::thread([this] { Loop(); });
}

LogCheckpointer::~LogCheckpointer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  thread_.join();
}

void LogCheckpointer::NoteCommit() {
  // Due at the first commit too: a log left long by the last run is copied early.
  if (commits_.fetch_add(1, std::memory_order_relaxed) % every_ != 0) return;
  MutexLock lock(mu_);
  due_ = true;
  wake_.NotifyAll();
}

uint64_t LogCheckpointer::Runs() {
  MutexLock lock(mu_);
  return runs_;
}

void LogCheckpointer::Loop() {
  MutexLock lock(mu_);
  bool stopped_short = false;
  for (;;) {
    const auto retry_at = std::chrono::steady_clock::now() + retry_after_;
    while (!due_ && !stopping_) {
      if (!stopped_short) {
        wake_.Wait(mu_);
      } else if (!wake_.WaitUntil(mu_, retry_at) && !due_ && !stopping_) {
        break;  // no commit came in the pause: copy the rest now
      }
    }
    if (stopping_) return;
    due_ = false;
    lock.Unlock();
    const uint64_t commits_before = commits_.load(std::memory_order_relaxed);
    Result<bool> done = checkpoint_();
    // A failing disk also fails the flushes of the commits, which stop the writes; here it is
    // only said, once for each new reason, and not tried again before the next due checkpoint.
    if (!done && done.error().message != last_failure_) {
      log::Warning("checkpoint of the database log failed: {}", done.error().message);
      last_failure_ = done.error().message;
    } else if (done) {
      last_failure_.reset();
    }
    // A commit during the copy grew the log past what was copied.
    stopped_short = done && (!*done || commits_.load(std::memory_order_relaxed) != commits_before);
    lock.Lock();
    ++runs_;
  }
}

}  // namespace kvitra::db
