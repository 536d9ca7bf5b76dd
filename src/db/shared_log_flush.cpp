/*
 * Lets committers share disk flushes. NoteCommit numbers a commit; in WaitDurable one waiter
 * flushes with mu_ released while the others sleep, then all check again.
 */
#include "db/shared_log_flush.h"

#include "db/failure.h"

namespace kvitra::db {

uint64_t SharedLogFlush::NoteCommit() {
  MutexLock lock(mu_);
  return ++committed_;
}

uint64_t SharedLogFlush::Unflushed() {
  MutexLock lock(mu_);
  return committed_ - durable_;
}

Status SharedLogFlush::Failure() const {
  MutexLock lock(mu_);
  if (failed_) return Fail(*failed_);
  return {};
}

Status SharedLogFlush::WaitDurable(uint64_t commit) {
  MutexLock lock(mu_);
  for (;;) {
    // Tested before the failure, so a commit already on disk succeeds even after a later flush
    // failed.
    if (durable_ >= commit) return {};
    if (failed_) return Fail(*failed_);
    if (flushing_) {
      flushed_.Wait(mu_);
      continue;
    }
    // Every commit numbered so far has finished writing the log: one flush covers them all.
    flushing_ = true;
    // Taken before unlocking: if this is 5 and a sixth commit arrives during the flush, the sixth
    // needs another flush.
    const uint64_t covers = committed_;
    lock.Unlock();
    Status synced = flushLog_();
    lock.Lock();
    flushing_ = false;
    if (synced)
      durable_ = covers;
    else
      failed_ = Unavailable("the database log could not be written to disk (" +
                            synced.error().message + "); restart Kvitra once the disk is sound");
    flushed_.NotifyAll();
  }
}

}  // namespace kvitra::db
