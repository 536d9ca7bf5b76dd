// Moves SQLite's checkpoints out of the commits.
//
// SQLite copies the write-ahead log into the database file once the log passes its mark (1000
// pages), inside the commit that crossed it and on the connection that made it, with a flush of
// the log and one of the database file: every receipt behind that commit waits. Here a thread of
// its own runs a passive checkpoint (which never waits for the writer nor stops it) on a
// connection of its own after every few commits; the writer's automatic checkpoint stays, at a
// higher mark, for when this one cannot keep up.
//
// SQLite flushes the database file, and may later start the log over, only after a checkpoint
// that copied the whole log; a passive one stops short when commits or reads come during it. One
// that stopped short is run again after a short pause even when no commit is due, so the log is
// copied whole once the tills pause.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/mutex.h"

namespace kvitra::db {

class LogCheckpointer {
 public:
  // `checkpoint` runs one passive checkpoint and says whether it copied the whole log; it is
  // only ever called from the thread started here. A checkpoint is due at the first commit and
  // after every `every` commits from there, and `retry_after` after one that stopped short.
  using Checkpoint = std::move_only_function<Result<bool>()>;
  LogCheckpointer(Checkpoint checkpoint, uint64_t every,
                  std::chrono::milliseconds retry_after = std::chrono::milliseconds(100));
  // Stops the thread after the checkpoint it may be running.
  ~LogCheckpointer();
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

  // Counts a commit; wakes the thread when a checkpoint is due.
  void NoteCommit() EXCLUDES(mu_);
  // Checkpoints run so far, successful or not.
  uint64_t Runs() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  Checkpoint checkpoint_;
  const uint64_t every_;
  const std::chrono::milliseconds retry_after_;
  std::atomic<uint64_t> commits_{0};
  Mutex mu_;
  CondVar wake_;
  bool due_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t runs_ GUARDED_BY(mu_) = 0;
  std::optional<std::string> last_failure_;  // the thread's own: logged once per new text
  std::thread thread_;
};

}  // namespace kvitra::db
