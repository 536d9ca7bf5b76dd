// Small seams over the file system so the rest of the code stays portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// dir + separator + name, exactly as written (no normalisation), as the messages show paths.
inline std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += kPathSeparator;
  path += name;
  return path;
}

enum class PathState { kExists, kMissing, kUnknown };

// kMissing only when the file system says the path does not exist; any other failure to read
// its status (access denied, ...) is kUnknown.
PathState StatPath(const std::string& path);

// What identifies one version of a file without reading it: a write changes the size or the
// change time, a replacement the inode.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (following links); fails like StatPath would not find it.
Result<FileStamp> StampFile(const std::string& path);
// True while the file was changed so recently that another write within the same tick of the
// file system's clock could leave its stamp unchanged.
bool StampIsRecent(const FileStamp& stamp);

// Creates one directory level (`mode` before the umask).
Status MakeDirectory(const std::string& path, int mode = 0777);

// Makes the file readable and writable by its owner only, creating it empty when it is missing.
// Files that hold receipts or keys are created this way whatever the umask.
Status MakeOwnerOnlyFile(const std::string& path);
// Takes every access but the owner's away from an existing file; a missing file is no error.
Status RestrictToOwner(const std::string& path);

struct DiskSpace {
  uint64_t free_bytes = 0;   // what an ordinary process may still write
  uint64_t total_bytes = 0;  // the file system's size
};
// The space of the file system that holds `path`.
Result<DiskSpace> SpaceAt(const std::string& path);

// The process's current directory.
Result<std::string> CurrentDirectory();

// Text of the last system error, for messages.
std::string SystemErrorText(int error_number);

}  // namespace kvitra
