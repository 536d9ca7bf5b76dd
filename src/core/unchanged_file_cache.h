// Keeps what was read from a small file (the settings, the transport key) and gives it again
// while the file is unchanged, so the hot paths that look at such files on every operation
// cost one stat instead of an open, a read and a parse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/mutex.h"
#include "core/platform.h"

namespace kvitra {

template <class T>
class UnchangedFileCache {
 public:
  // `recent` says whether a stamp is too fresh to trust (tests replace the wall clock's answer).
  explicit UnchangedFileCache(bool (*recent)(const FileStamp&) = StampIsRecent) : recent_(recent) {}

  // What `load(path)` gives, from the cache when the file's stamp is the one seen when the
  // cached value was loaded. A file that cannot be stamped, or was changed in the last moments,
  // is loaded anew, so an edit is seen by the next call and errors are load's own.
  template <class Load>
  Result<std::shared_ptr<const T>> Get(const std::string& path, Load&& load) EXCLUDES(mu_) {
    auto stamp = StampFile(path);
    if (stamp) {
      MutexLock lock(mu_);
      if (entry_ && entry_->path == path && entry_->stamp == *stamp) return entry_->value;
    }
    Result<T> loaded = std::forward<Load>(load)(path);
    if (!loaded) return Fail(loaded.error());
    auto value = std::make_shared<const T>(std::move(*loaded));
    // The stamp was taken before loading: a write in between leaves a stamp that differs at the
    // next call, so the value is loaded again then.
    if (stamp && !recent_(*stamp)) {
      MutexLock lock(mu_);
      entry_ = Entry{path, *stamp, value};
    }
    return value;
  }

 private:
  struct Entry {
    std::string path;
    FileStamp stamp;
    std::shared_ptr<const T> value;
  };
  bool (*const recent_)(const FileStamp&);
  Mutex mu_;
  std::optional<Entry> entry_ GUARDED_BY(mu_);
};

}  // namespace kvitra
