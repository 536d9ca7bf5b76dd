// Runs the built program as a child process for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kvitra::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv in `cwd` and waits for it (killed after `timeout_seconds`).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         int timeout_seconds = 30);

struct SpawnOptions {
  int max_open_files = 0;          // > 0: the child's descriptor limit
  std::vector<std::string> env{};  // NAME=value over this process's environment
  std::string output_dir{};        // where the output files go; empty: the temp folder
};

// A child left running; its standard output and error go to files.
class BackgroundProcess {
 public:
  // `max_open_files` > 0 lowers the child's descriptor limit to that many.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd,
                    int max_open_files = 0);
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd,
                    const SpawnOptions& options);
  ~BackgroundProcess();  // SIGKILL and wait
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard output until it contains `text`; false after the timeout or when the child
  // has ended.
  bool WaitForOutput(const std::string& text, int timeout_ms = 10000);
  bool Running();
  void Signal(int signal);
  // Waits for the child to end: its exit status (-1 when a signal ended it), or nullopt when
  // it still runs after the timeout.
  std::optional<int> WaitForExit(int timeout_ms = 10000);
  // The most memory the child has held so far (VmHWM), in KiB; 0 when it cannot be read.
  long PeakMemoryKib() const;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string out_path_, err_path_;
};

// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeout_ms = 10000);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace kvitra::testing
