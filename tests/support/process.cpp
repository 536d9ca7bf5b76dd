#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvitra::testing {
namespace {

// A file that does not exist yet reads as an empty string, which happens when a child was just
// forked and has not opened its output.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
            const std::string& err, const SpawnOptions& options = {}) {
  // Built before the fork: the child only calls what is safe there.
  std::vector<char*> env;
  auto given = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& e : options.env)
      if (e.starts_with(name) && e.size() > name.size() && e[name.size()] == '=') return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!given(*e)) env.push_back(*e);
  for (const std::string& e : options.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (options.max_open_files > 0) {
      const rlimit limit{rlim_t(options.max_open_files), rlim_t(options.max_open_files)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0), dup2(o, 1), dup2(e, 2);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  return pid;
}

std::string TempName(const char* stem, const std::string& dir = "/tmp") {
  std::random_device rd;
  return dir + "/kvitra-proc-" + std::to_string(rd()) + "-" + stem;
}

// exit(3) gives 3; an end by SIGKILL gives -1.
int DecodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         int timeout_seconds) {
  const std::string out = TempName("out"), err = TempName("err");
  const pid_t pid = Spawn(argv, cwd, out, err);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child must still be reaped; its status then decodes to -1, so a timeout looks
      // like any other end by signal.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exit_code = DecodeStatus(status);
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd,
                                     int max_open_files)
    : BackgroundProcess(argv, cwd, SpawnOptions{.max_open_files = max_open_files}) {}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd,
                                     const SpawnOptions& options) {
  const std::string dir = options.output_dir.empty() ? "/tmp" : options.output_dir;
  out_path_ = TempName("out", dir);
  err_path_ = TempName("err", dir);
  pid_ = Spawn(argv, cwd, out_path_, err_path_, options);
}

BackgroundProcess::~BackgroundProcess() {
  // After Running has reaped the child, pid_ is -1, and kill(-1, SIGKILL) would hit every process
  // this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

std::string BackgroundProcess::Stdout() const { return ReadAll(out_path_); }
std::string BackgroundProcess::Stderr() const { return ReadAll(err_path_); }

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaping frees the process id for reuse, so it is forgotten at once and the exit code kept for
  // later WaitForExit calls.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    exit_code_ = DecodeStatus(status);
    return false;
  }
  return true;
}

void BackgroundProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

// A timeout leaves the child running, so the call can be repeated; once the child has ended, each
// call returns the stored code at once.
std::optional<int> BackgroundProcess::WaitForExit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

// Searches everything printed since the start, so text that appeared before the call counts too.
bool BackgroundProcess::WaitForOutput(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) return true;
    // The child may have printed the text and ended after the read above, so its output is read
    // once more.
    if (!Running()) return Stdout().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForPort(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed cannot be portably reused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

long BackgroundProcess::PeakMemoryKib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:    5120 kB" gives 5120: the offset skips the six characters of the label, and strtol
    // skips the blanks and stops at the unit. Once the child is reaped, the path holds -1, nothing
    // opens and the result is 0.
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace kvitra::testing
