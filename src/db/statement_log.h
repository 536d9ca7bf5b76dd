// Statement logging of the database layer: written straight to standard output (never to the
// daily log file), one entry per statement that the build mode asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.h"

namespace kvitra::db {

// What one entry shows of a statement, and of an engine's error text (which quotes the
// statement with its values): cut there, with the full size noted. A 1000-row insert would
// otherwise put megabytes on one line.
inline constexpr size_t kStatementLogBytes = 4096;

struct StatementLogOptions {
  bool log_all = false;                 // every statement, not only failed and slow ones
  std::chrono::milliseconds slow{200};  // statements this slow are logged as slow
  bool colour = true;
  std::function<void(std::string_view)> sink;  // empty: standard output

  // "Debug": every statement, slow from 1 s; otherwise failed and 200 ms or slower.
  static StatementLogOptions ForBuildMode(std::string_view mode);
};

class StatementLog {
 public:
  explicit StatementLog(StatementLogOptions options) : options_(std::move(options)) {}

  // `error` is empty for a statement that succeeded; `rows` -1 when unknown. `sql` is only
  // called when the entry is written.
  void Record(const std::source_location& where, std::chrono::nanoseconds elapsed, int64_t rows,
              const std::function<std::string()>& sql,
              const std::optional<std::string>& error) const;

  // The entry text without the leading line break and date.
  static std::string FormatEntry(bool colour, std::string_view location,
                                 std::optional<std::string_view> slow_or_error, bool failed,
                                 std::chrono::nanoseconds elapsed, int64_t rows,
                                 std::string_view sql);

 private:
  StatementLogOptions options_;
};

// The statement with its :pN placeholders replaced by the values, for the log only; at most
// `limit` bytes of it, then its full size.
std::string ExplainSql(std::string_view sql, const std::vector<Value>& values,
                       size_t limit = SIZE_MAX);

}  // namespace kvitra::db
