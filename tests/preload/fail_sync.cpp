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
//
// It also stands in for a power cut, which loses whatever the disk was not made to keep:
//
//   KVITRA_SYNC_KEEP_DIR      after every counted call that succeeds, the file as it was when
//                             the call began is kept in this folder under its own name, so the
//                             folder holds each file as a power cut would leave it
//   KVITRA_SYNC_CUT_AT        the program kills itself (SIGKILL) just before the counted call
//                             of this number that concerns a path matching
//   KVITRA_SYNC_CUT_PATH      (unset: every counted path), as if the power went then
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

using SyncFn = int (*)(int);

struct Settings {
  std::string pattern;
  long fail_from = 0;
  std::string control;
  int error = EIO;
  std::string count_file;
  std::string keep_dir;
  long cut_at = 0;
  std::string cut_pattern;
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
    s.fail_from = std::atol(Env("KVITRA_SYNC_FAIL_FROM").c_str());
    s.control = Env("KVITRA_SYNC_FAIL_CONTROL");
    if (long e = std::atol(Env("KVITRA_SYNC_FAIL_ERRNO").c_str()); e > 0) s.error = int(e);
    s.count_file = Env("KVITRA_SYNC_COUNT_FILE");
    s.keep_dir = Env("KVITRA_SYNC_KEEP_DIR");
    s.cut_at = std::atol(Env("KVITRA_SYNC_CUT_AT").c_str());
    s.cut_pattern = Env("KVITRA_SYNC_CUT_PATH");
    return s;
  }();
  return settings;
}

std::atomic<long> counted{0};
std::atomic<long> cutCounted{0};

std::string PathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

bool Matches(const std::string& path, const std::string& pattern) {
  if (pattern.empty()) return true;
  return !path.empty() && fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// The kept copies: each file's content at the start of its latest successful flush. Contents
// are read and numbered under one lock, so a later number never holds older content.
struct Kept {
  std::mutex mu;
  long taken = 0;
  std::map<std::string, long> written;  // by file name: the number of the kept content
};

Kept& KeptFiles() {
  static Kept kept;
  return kept;
}

// Read through the program's own handle: closing another one would drop the program's locks on
// the file.
std::string ReadWhole(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, off_t(bytes.size()))) > 0;)
    bytes.append(buffer, size_t(n));
  return bytes;
}

// Written whole under another name first: the test may read the folder while the program runs.
void WriteWhole(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".part";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  if (done == bytes.size()) rename(temporary.c_str(), path.c_str());
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

long FailFrom(const Settings& s) {
  if (s.control.empty()) return s.fail_from;
  const int fd = open(s.control.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s.fail_from;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::atol(text) : s.fail_from;
}

// One write in place per call, on a handle kept open: counts only grow, so each new text covers
// the last one whole, and the load run that reads it is not slowed by an open and a truncation
// per flush.
void WriteCount(const Settings& s, long count) {
  if (s.count_file.empty()) return;
  static std::mutex mu;
  static long written = 0;
  static const int fd = open(s.count_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::lock_guard lock(mu);
  if (fd < 0 || count <= written) return;
  written = count;
  const std::string text = std::to_string(count);
  if (pwrite(fd, text.data(), text.size(), 0) < 0) {
    // The count is for the test to read; nothing to do when it cannot be written.
  }
}

int Sync(int fd, SyncFn real) {
  const Settings& s = Get();
  const std::string path = PathOf(fd);
  if (!Matches(path, s.pattern)) return real(fd);
  if (s.cut_at > 0 && Matches(path, s.cut_pattern) && ++cutCounted == s.cut_at)
    kill(getpid(), SIGKILL);
  const long number = ++counted;
  // A file already removed (its link says so) is no longer the one a restart would find.
  const bool keep = !s.keep_dir.empty() && path.find(" (deleted)") == std::string::npos;
  std::string content;
  long taken = 0;
  if (keep) {
    std::lock_guard lock(KeptFiles().mu);
    taken = ++KeptFiles().taken;
    content = ReadWhole(fd);
  }
  const long from = FailFrom(s);
  const bool fail = from > 0 && number >= from;
  const int result = fail ? -1 : real(fd);
  const int error = fail ? s.error : errno;
  if (keep && result == 0) {
    Kept& kept = KeptFiles();
    std::lock_guard lock(kept.mu);
    long& written = kept.written[NameOf(path)];
    if (taken > written) {
      WriteWhole(s.keep_dir + "/" + NameOf(path), content);
      written = taken;
    }
  }
  WriteCount(s, number);
  errno = error;
  return result;
}

}  // namespace

extern "C" int fsync(int fd) { return Sync(fd, Get().fsync); }
extern "C" int fdatasync(int fd) { return Sync(fd, Get().fdatasync); }
