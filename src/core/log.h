// The process-wide leveled logger: plain key=value lines on the console and in a daily file.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kvitra::log {

enum class Level { kFatal, kError, kWarning, kInfo, kDebug };

// Longer messages are cut (with their full size noted), so no single line can fill the disk.
inline constexpr size_t kMaxMessageBytes = 16 * 1024;

// Emits one entry if `level` is enabled. Thread-safe; entries never interleave.
void Write(Level level, std::string_view message);
bool Enabled(Level level);
void SetLevel(Level level);

// Writes the fatal entry, then ends the process with status 1.
[[noreturn]] void WriteFatal(std::string_view message);

template <class... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warning(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  WriteFatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kvitra::log
