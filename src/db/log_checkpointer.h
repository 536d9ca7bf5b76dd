// Moves SQLite's checkpoints out of the commits.
//
// SQLite copies the write-ahead log into the database file once the log passes its mark (1000
// pages), inside the commit that crossed it and on the connection that made it, with a flush of
// the log and one of the database file: every receipt behind that commit waits. Here a thread of
// its own runs a passive checkpoint (which never waits for the writer nor stops it) on a
// connection of its own after every few commits; the writer's automatic checkpoint stays, at a
// higher mark, for when this one cannot keep up.
#pragma once

#include <atomic>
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
  // `checkpoint` runs one passive checkpoint; it is only ever called from the thread started
  // here. A checkpoint is due at the first commit and after every `every` commits from there.
  LogCheckpointer(std::move_only_function<Status()> checkpoint, uint64_t every);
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

  std::move_only_function<Status()> checkpoint_;
  const uint64_t every_;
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
