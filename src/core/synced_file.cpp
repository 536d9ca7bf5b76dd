/*
 * Opens a file for the sole purpose of flushing it, with both platforms hidden behind the same
 * helper functions and an intptr_t handle. Open wraps the new handle in a SyncedFile before it
 * flushes the directory, so an error there still closes the handle through the destructor. Moves
 * hand the handle over and leave kNoHandle behind, which keeps one owner per handle.
 */
#include "core/synced_file.h"

#include <cstdint>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "core/platform.h"

namespace kvitra {
namespace {

#ifdef _WIN32
constexpr intptr_t kNoHandle = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);

std::string LastErrorText() { return "system error " + std::to_string(GetLastError()); }

// FlushFileBuffers needs write access, hence GENERIC_WRITE although nothing is written here;
// OPEN_EXISTING makes a missing file an error instead of creating it.
intptr_t OpenHandle(const std::string& path) {
  // The other handles keep the file open for reading and writing; share every access.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<intptr_t>(h);
}
bool SyncHandle(intptr_t h) { return FlushFileBuffers(reinterpret_cast<HANDLE>(h)) != 0; }
void CloseHandleOf(intptr_t h) { CloseHandle(reinterpret_cast<HANDLE>(h)); }
// Windows keeps directory entries with the file's metadata; nothing to flush separately.
Status SyncDirectoryOf(const std::string&) { return {}; }
#else
constexpr intptr_t kNoHandle = -1;

std::string LastErrorText() { return SystemErrorText(errno); }

intptr_t OpenHandle(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
bool SyncHandle(intptr_t h) {
  int rc;
  // A signal may interrupt the call before the data is flushed, so EINTR means try again, not
  // failure.
  do {
    rc = ::fdatasync(static_cast<int>(h));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}
void CloseHandleOf(intptr_t h) { ::close(static_cast<int>(h)); }

Status SyncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind(kPathSeparator);
  // Keeps the separator, so "/a.db" gives "/" rather than an empty name; "data/a.db" gives "data/"
  // and a bare "a.db" gives ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + dir + ": " + LastErrorText());
  const bool synced = ::fsync(fd) == 0;
  // Taken before close, which may overwrite errno.
  const std::string error = synced ? std::string() : LastErrorText();
  ::close(fd);
  if (!synced) return Fail("flush " + dir + ": " + error);
  return {};
}
#endif

}  // namespace

Result<SyncedFile> SyncedFile::Open(const std::string& path) {
  const intptr_t handle = OpenHandle(path);
  if (handle == kNoHandle) return Fail("open " + path + ": " + LastErrorText());
  SyncedFile file(path, handle);
  if (Status dir = SyncDirectoryOf(path); !dir) return Fail(dir.error());
  return file;
}

SyncedFile::SyncedFile(SyncedFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kNoHandle)) {}

SyncedFile& SyncedFile::operator=(SyncedFile&& other) noexcept {
  // The handle held so far is closed or it would leak; the self-check keeps a move onto itself
  // from closing the handle still in use.
  if (this != &other) {
    if (handle_ != kNoHandle) CloseHandleOf(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

SyncedFile::~SyncedFile() {
  if (handle_ != kNoHandle) CloseHandleOf(handle_);
}

Status SyncedFile::Sync() const {
  if (!SyncHandle(handle_)) return Fail("flush " + path_ + ": " + LastErrorText());
  return {};
}

}  // namespace kvitra
