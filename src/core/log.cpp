#include "core/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/log_format.h"
#include "core/log_setup.h"
#include "core/mutex.h"
#include "core/platform.h"

namespace kvitra::log {
namespace {

// The process ends without running destructors: other threads may still be logging or using
// the database, and every line is already on its way out (nothing is buffered).
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

Level FromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return Level::kFatal;
    case spdlog::level::err:
      return Level::kError;
    case spdlog::level::warn:
      return Level::kWarning;
    case spdlog::level::info:
      return Level::kInfo;
    default:
      return Level::kDebug;
  }
}

std::string FormatEntry(const spdlog::details::log_msg& msg) {
  return FormatLine(FromSpd(msg.level), ToLocal(msg.time),
                    std::string_view(msg.payload.data(), msg.payload.size()));
}

// Standard error: used until the daily file is set up.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = FormatEntry(msg);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override {}
};

// Log files hold refused receipts in plain text: readable by the owner and its group only,
// whatever the umask.
constexpr int kLogDirectoryMode = 0750;
constexpr int kLogFileMode = 0640;

// The console and the daily file. The file is opened and closed for every line, so a log
// directory removed or rotated away by hand is noticed at once. Nothing here ends the process:
// a full disk or a closed console loses log lines, never the service. Each kind of failure is
// reported once on standard error until writing works again, so a failing disk does not turn
// every line into another.
class LogWriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogWriterSink(std::string dir) : dir_(std::move(dir)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = FormatEntry(msg);
    const bool console_ok =
        std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    if (!console_ok) std::clearerr(stdout);
    Report(console_failing_, !console_ok, "Logging error: {}", SystemErrorText(errno));

    const std::string file = DailyFileName(dir_, ToLocal(msg.time));
    int fd = OpenDaily(file);
    if (fd < 0 && errno == ENOENT) {
      // The directory was removed while running: make it again, one level as at start.
      MakeDirectory(dir_, kLogDirectoryMode).IgnoreError();
      fd = OpenDaily(file);
    }
    Report(open_failing_, fd < 0, "logFile is not created. open {}: {}", file,
           SystemErrorText(errno));
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    const int error = errno;
    ::close(fd);
    Report(write_failing_, written != ssize_t(line.size()), "Failed to write to log, {}",
           written < 0 ? SystemErrorText(error) : std::string("short write"));
  }
  void flush_() override {}

 private:
  static int OpenDaily(const std::string& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  }

  // Writes the report when `failing` starts; forgets it once writing works again.
  template <class... Args>
  static void Report(bool& reported, bool failing, fmt::format_string<Args...> f, Args&&... args) {
    if (!failing) {
      reported = false;
      return;
    }
    if (reported) return;
    reported = true;
    const std::string text = fmt::format(f, std::forward<Args>(args)...) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  const std::string dir_;
  bool console_failing_ = false;  // guarded by the base sink's mutex, like every member here
  bool open_failing_ = false;
  bool write_failing_ = false;
};

class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(Level, std::string_view)> fn) : fn_(std::move(fn)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    fn_(FromSpd(msg.level), FormatEntry(msg));
  }
  void flush_() override {}

 private:
  std::function<void(Level, std::string_view)> fn_;
};

// The logger's one sink, forwarding to the current destination. The destination can change
// while other threads log (the daily file at start-up, captures in tests): a line is written
// wholly to the old or the new one, and once Replace returns nothing uses the old one.
class ReplaceableSink final : public spdlog::sinks::sink {
 public:
  explicit ReplaceableSink(spdlog::sink_ptr target) : target_(std::move(target)) {}

  void Replace(spdlog::sink_ptr target) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    target_.swap(target);
  }
  void log(const spdlog::details::log_msg& msg) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    target_->log(msg);
  }
  void flush() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    target_->flush();
  }
  // Lines are formatted by the destinations themselves.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  Mutex mu_;
  spdlog::sink_ptr target_ GUARDED_BY(mu_);
};

struct LoggerState {
  LoggerState()
      : sink(std::make_shared<ReplaceableSink>(std::make_shared<StderrSink>())),
        logger(std::make_shared<spdlog::logger>("kvitra", sink)) {
    logger->set_level(spdlog::level::info);
  }

  std::shared_ptr<ReplaceableSink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::string dir;
  std::atomic<int> budget_notice_day{0};  // YYYYMMDD of the last "budget used up" notice
};

// The one process-wide logger.
LoggerState& State() {
  static LoggerState state;
  return state;
}

void ReplaceSink(spdlog::sink_ptr sink) { State().sink->Replace(std::move(sink)); }

}  // namespace

void Write(Level level, std::string_view message) {
  std::string cut;
  if (message.size() > kMaxMessageBytes) {
    cut = CutForLog(message, kMaxMessageBytes);
    message = cut;
  }
  State().logger->log(spdlog::source_loc{}, ToSpd(level),
                      spdlog::string_view_t(message.data(), message.size()));
}

bool Enabled(Level level) { return State().logger->should_log(ToSpd(level)); }

void SetLevel(Level level) { State().logger->set_level(ToSpd(level)); }

void WriteFatal(std::string_view message) {
  Write(Level::kFatal, message);
  EndProcess(1);
}

Status LoggingFile(const SettingsSource& settings) {
  auto s = settings.GetSettings();
  if (!s) return Fail(s.error());
  std::string dir = JoinPath(s->General.WorkDir, "logs");
  if (StatPath(dir) == PathState::kMissing) {
    if (auto made = MakeDirectory(dir, kLogDirectoryMode); !made) return made;
  }
  State().dir = dir;
  ReplaceSink(std::make_shared<LogWriterSink>(std::move(dir)));
  return {};
}

Status initLog(const SettingsSource& settings, std::string_view build_mode) {
  if (auto ready = LoggingFile(settings); !ready) return ready;
  Info("config.BuildMode: {}", build_mode);
  if (build_mode == "Debug") {
    SetLevel(Level::kDebug);
    Debug("!!!Debug version!!!");
  } else {
    SetLevel(Level::kInfo);
  }
  return {};
}

std::string LogDirectory() { return State().dir; }

bool DailyBudgetLeft(uint64_t budget, std::string_view notice) {
  LoggerState& state = State();
  if (state.dir.empty()) return true;
  const CivilTime now = ToLocal(std::chrono::system_clock::now());
  auto stamp = StampFile(DailyFileName(state.dir, now));
  if (!stamp || stamp->size < budget) return true;
  const int day = now.year * 10000 + now.month * 100 + now.day;
  if (state.budget_notice_day.exchange(day) != day) Warning("{}", notice);
  return false;
}

void SetLineSinkForTesting(std::function<void(Level, std::string_view line)> sink) {
  if (sink) {
    ReplaceSink(std::make_shared<CallbackSink>(std::move(sink)));
  } else {
    ReplaceSink(std::make_shared<StderrSink>());
  }
}

}  // namespace kvitra::log
