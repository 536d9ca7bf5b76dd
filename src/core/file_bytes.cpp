/*
 * Reads a file to its end into memory through a POSIX descriptor, which is closed on every return
 * path.
 */
#include "core/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.h"

namespace kvitra {

Result<FileBytes> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Fail("open " + path + ": " + SystemErrorText(err),
                err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  FileBytes file;
  struct stat st {};
  // The size only serves as a reservation and a record; reading goes on to end of file, so data
  // may differ in length if the file changes meanwhile.
  if (::fstat(fd, &st) == 0) {
    file.size = static_cast<uint64_t>(st.st_size);
    file.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    file.data.reserve(file.size);
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + SystemErrorText(err));
    }
    if (n == 0) break;
    file.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return file;
}

}  // namespace kvitra
