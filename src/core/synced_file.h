// A file kept open only to force its written data to the disk: the seam over fdatasync (and
// FlushFileBuffers on Windows). Another handle's writes to the same file are flushed too,
// since the system caches the file's data, not one handle's.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace kvitra {

class SyncedFile {
 public:
  // Opens an existing file; also flushes its directory entry once, so that a file created
  // shortly before survives a power loss by name.
  static Result<SyncedFile> Open(const std::string& path);

  SyncedFile(SyncedFile&& other) noexcept;
  SyncedFile& operator=(SyncedFile&& other) noexcept;
  SyncedFile(const SyncedFile&) = delete;
  SyncedFile& operator=(const SyncedFile&) = delete;
  ~SyncedFile();

  // Returns when everything written to the file so far is on the disk.
  Status Sync() const;

  const std::string& path() const { return path_; }

 private:
  SyncedFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  intptr_t handle_ = -1;
};

}  // namespace kvitra
