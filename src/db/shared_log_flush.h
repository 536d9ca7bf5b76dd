// Durable commits on SQLite without holding the connection through the disk flush.
//
// The connection runs with synchronous=NORMAL, so a commit writes its pages to the
// write-ahead log and returns without waiting for the disk. The committer then waits here
// until one flush of the log file covers its commit. The log is written in commit order, so
// one flush covers every commit made before it started: commits made while a flush runs share
// the next one, and the connection serves other statements while the disk works. The caller
// still returns only once its commit is on disk, as with synchronous=FULL.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"
#include "core/group_commit.h"

namespace kvitra::db {

class SharedLogFlush {
 public:
  // `flush_log` returns once everything written to the log so far is on disk; it is never
  // called by two threads at once.
  explicit SharedLogFlush(std::move_only_function<Status()> flush_log)
      : flush_log_(std::move(flush_log)) {}

  // Called right after a commit, while the connection is still held, so that the numbers
  // follow the order in which commits reach the log. Returns the commit's number.
  uint64_t NoteCommit() { return commits_.HandIn(); }

  // Returns once the commit numbered `commit` is on disk. A failed flush fails the commits it
  // was to cover and every later one: the system may have dropped the pages it could not
  // write, so a later flush that succeeds proves nothing about them.
  Status WaitDurable(uint64_t commit);

  // Commits numbered and not yet known to be on disk.
  uint64_t Unflushed() const { return commits_.Uncovered(); }

  // The failure (kUnavailable) once a flush failed; every write must stop then.
  Status Failure() const { return commits_.Failure(); }

 private:
  std::move_only_function<Status()> flush_log_;  // called by one round at a time
  GroupCommit<> commits_;                        // a round is one flush of the log
};

}  // namespace kvitra::db
