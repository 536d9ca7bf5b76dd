#include "db/log_checkpointer.h"

#include "core/log.h"

namespace kvitra::db {

LogCheckpointer::LogCheckpointer(std::move_only_function<Status()> checkpoint, uint64_t every)
    : checkpoint_(std::move(checkpoint)), every_(every == 0 ? 1 : every) {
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
  for (;;) {
    while (!due_ && !stopping_) wake_.Wait(mu_);
    if (stopping_) return;
    due_ = false;
    lock.Unlock();
    Status done = checkpoint_();
    // A failing disk also fails the flushes of the commits, which stop the writes; here it is
    // only said, once for each new reason.
    if (!done && done.error().message != last_failure_) {
      log::Warning("checkpoint of the database log failed: {}", done.error().message);
      last_failure_ = done.error().message;
    } else if (done) {
      last_failure_.reset();
    }
    lock.Lock();
    ++runs_;
  }
}

}  // namespace kvitra::db
