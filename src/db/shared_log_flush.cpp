#include "db/shared_log_flush.h"

#include "db/failure.h"

namespace kvitra::db {

Status SharedLogFlush::WaitDurable(uint64_t commit) {
  // Every commit numbered before the round starts has finished writing the log: one flush
  // covers them all.
  return commits_.WaitCovered(commit, [this]() -> Status {
    Status synced = flush_log_();
    if (synced) return {};
    return Fail(Unavailable("the database log could not be written to disk (" +
                            synced.error().message + "); restart Kvitra once the disk is sound"));
  });
}

}  // namespace kvitra::db
