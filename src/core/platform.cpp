#include "core/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace kvitra {

PathState StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

namespace {
int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

Result<FileStamp> StampFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Fail("stat " + path + ": " + SystemErrorText(err),
                err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), Nanoseconds(st.st_mtim),
                   Nanoseconds(st.st_ctim)};
}

bool StampIsRecent(const FileStamp& stamp) {
  // Coarse file systems tick every few milliseconds to two seconds; the stamps are wall-clock
  // times, so the wall clock is the right one to compare with.
  constexpr int64_t kTickNs = 3'000'000'000;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = Nanoseconds(now);
  return now_ns - stamp.mtimeNs < kTickNs || now_ns - stamp.ctimeNs < kTickNs;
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
