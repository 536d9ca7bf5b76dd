#include "core/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace kvitra {

// Follows links, so a dangling link counts as missing. A path that runs through a regular file
// fails with ENOTDIR and gives kUnknown.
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
    // Kept because it is needed twice, and building the message may overwrite errno.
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
  constexpr int64_t k_tick_ns = 3'000'000'000;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = Nanoseconds(now);
  return now_ns - stamp.mtime_ns < k_tick_ns || now_ns - stamp.ctime_ns < k_tick_ns;
}

Status MakeDirectory(const std::string& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail("mkdir " + path + ": " + SystemErrorText(errno));
  }
  return {};
}

Status MakeOwnerOnlyFile(const std::string& path) {
  // Without O_TRUNC, an existing file keeps its contents.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path + ": " + SystemErrorText(errno));
  // An existing file keeps the mode it was made with; narrow it too.
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (!narrowed) return Fail("chmod " + path + ": " + SystemErrorText(error));
  return {};
}

Status RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail("stat " + path + ": " + SystemErrorText(errno));
  }
  if ((st.st_mode & 0077) == 0) return {};
  // Keeps the owner's bits as they are: 0644 becomes 0600 and 0755 becomes 0700.
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return Fail("chmod " + path + ": " + SystemErrorText(errno));
  return {};
}

Result<DiskSpace> SpaceAt(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return Fail("statvfs " + path + ": " + SystemErrorText(errno));
  // f_bavail leaves out the blocks reserved for privileged processes. Both counts are in units of
  // f_frsize: 1000 blocks of 4096 bytes give 4,096,000.
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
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
