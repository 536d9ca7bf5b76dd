#include "core/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kvitra {

PathState StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

Status MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    return Fail("mkdir " + path + ": " + SystemErrorText(errno));
  }
  return {};
}

Result<std::string> CurrentDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return Fail("getwd: " + ec.message());
  return dir.string();
}

std::string SystemErrorText(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace kvitra
