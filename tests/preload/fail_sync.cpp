// A library for LD_PRELOAD in tests of a failing disk: fsync and fdatasync fail from a chosen
// call on, for the files whose path matches a pattern, as when the device reports an error (the
// data stays in the page cache, unflushed). Chosen by the environment of the program:
//
//   KVITRA_SYNC_FAIL_PATH     fnmatch(3) pattern of the paths whose calls count; unset: all
//   KVITRA_SYNC_FAIL_FROM     fail the counted calls numbered from this one on (1: the first);
//                             unset or 0: none
//   KVITRA_SYNC_FAIL_CONTROL  a file that, while it holds a number, replaces KVITRA_SYNC_FAIL_FROM;
//                             read at every counted call, so a test can pick the moment while the
//                             program runs
//   KVITRA_SYNC_FAIL_ERRNO    the error to fail with; unset: EIO
//   KVITRA_SYNC_COUNT_FILE    after every counted call, the number of counted calls so far is
//                             written here
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using SyncFn = int (*)(int);

struct Settings {
  std::string pattern;
  long failFrom = 0;
  std::string control;
  int error = EIO;
  std::string countFile;
  SyncFn fsync = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fsync"));
  SyncFn fdatasync = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fdatasync"));
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

const Settings& Get() {
  static const Settings settings = [] {
    Settings s;
    s.pattern = Env("KVITRA_SYNC_FAIL_PATH");
    s.failFrom = std::atol(Env("KVITRA_SYNC_FAIL_FROM").c_str());
    s.control = Env("KVITRA_SYNC_FAIL_CONTROL");
    if (long e = std::atol(Env("KVITRA_SYNC_FAIL_ERRNO").c_str()); e > 0) s.error = int(e);
    s.countFile = Env("KVITRA_SYNC_COUNT_FILE");
    return s;
  }();
  return settings;
}

std::atomic<long> counted{0};

bool Matches(int fd, const std::string& pattern) {
  if (pattern.empty()) return true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return fnmatch(pattern.c_str(), path, 0) == 0;
}

long FailFrom(const Settings& s) {
  if (s.control.empty()) return s.failFrom;
  const int fd = open(s.control.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s.failFrom;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::atol(text) : s.failFrom;
}

void WriteCount(const Settings& s, long count) {
  if (s.countFile.empty()) return;
  const int fd = open(s.countFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(count);
  if (write(fd, text.data(), text.size()) < 0) {
    // The count is for the test to read; nothing to do when it cannot be written.
  }
  close(fd);
}

int Sync(int fd, SyncFn real) {
  const Settings& s = Get();
  if (!Matches(fd, s.pattern)) return real(fd);
  const long number = ++counted;
  const long from = FailFrom(s);
  const bool fail = from > 0 && number >= from;
  const int result = fail ? -1 : real(fd);
  const int error = fail ? s.error : errno;
  WriteCount(s, number);
  errno = error;
  return result;
}

}  // namespace

extern "C" int fsync(int fd) { return Sync(fd, Get().fsync); }
extern "C" int fdatasync(int fd) { return Sync(fd, Get().fdatasync); }
