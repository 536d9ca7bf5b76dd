// Small seams over the file system so the rest of the code stays portable.
#pragma once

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

// Creates one directory level (permissions 0777 before the umask).
Status MakeDirectory(const std::string& path);

// The process's current directory.
Result<std::string> CurrentDirectory();

// Text of the last system error, for messages.
std::string SystemErrorText(int error_number);

}  // namespace kvitra
