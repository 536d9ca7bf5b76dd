// Reading a small file whole, with the size and modification time seen when it
// was opened.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace kvitra {

struct FileBytes {
  std::string data;
  uint64_t size = 0;
  int64_t mtime_ns = 0;

  friend bool operator==(const FileBytes&, const FileBytes&) = default;
};

// "open <path>: <reason>" (ErrorKind::kNotFound when the file does not exist)
// or "read <path>: <reason>".
Result<FileBytes> ReadWholeFile(const std::string& path);

}  // namespace kvitra
