/*
 * Decides which statements are logged and writes them as readable entries. Record drops a
 * statement that neither failed nor was slow unless all are wanted, and only then asks for its
 * text, so unlogged statements cost no formatting. FormatEntry lays out the body, and Record adds
 * the date and passes the entry to the sink or standard output. ExplainSql builds statement text
 * with the values filled in, keeping memory bounded by its limit.
 */
#include "db/statement_log.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/clock.h"
#include "core/log_format.h"

namespace kvitra::db {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31;1m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";

std::string RowsText(int64_t rows) { return rows < 0 ? "-" : std::to_string(rows); }

// Writes a value as it would look in SQL. Quotes inside text are doubled, so O'Neil becomes
// 'O''Neil'. Times are in local time with the part below a millisecond dropped: 7250000 ns shows
// as .007.
std::string Literal(const Value& v) {
  const auto& s = v.get();
  if (v.IsNull()) return "NULL";
  if (auto i = std::get_if<int64_t>(&s)) return std::to_string(*i);
  if (auto t = std::get_if<TimePoint>(&s)) {
    const CivilTime c = ToLocal(*t);
    return fmt::format("'{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}'", c.year, c.month, c.day,
                       c.hour, c.minute, c.second, c.nanos / 1000000);
  }
  std::string out = "'";
  for (char ch : std::get<std::string>(s)) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

}  // namespace

StatementLogOptions StatementLogOptions::ForBuildMode(std::string_view mode) {
  StatementLogOptions o;
  // The match is exact, letter case included; any other mode keeps the defaults.
  if (mode == "Debug") {
    o.log_all = true;
    o.slow = std::chrono::seconds(1);
  }
  return o;
}

// `failed` only chooses between the two coloured layouts that carry a label; without colour,
// failed and slow entries look alike.
std::string StatementLog::FormatEntry(bool colour, std::string_view location,
                                      std::optional<std::string_view> slow_or_error, bool failed,
                                      std::chrono::nanoseconds elapsed, int64_t rows,
                                      std::string_view sql) {
  const double ms = double(elapsed.count()) / 1e6;
  const std::string r = RowsText(rows);
  if (!slow_or_error) {
    if (!colour) return fmt::format("{}\n[{:.3f}ms] [rows:{}] {}", location, ms, r, sql);
    return fmt::format("{}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, location, kReset, kYellow,
                       ms, kBlueBold, r, kReset, sql);
  }
  if (!colour)
    return fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", location, *slow_or_error, ms, r, sql);
  if (failed)
    return fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRed, location, kMagentaBold,
                       *slow_or_error, kReset, kYellow, ms, kBlueBold, r, kReset, sql);
  return fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen, location, kYellow,
                     *slow_or_error, kReset, kRed, ms, kYellow, r, kMagenta, sql, kReset);
}

void StatementLog::Record(const std::source_location& where, std::chrono::nanoseconds elapsed,
                          int64_t rows, const std::function<std::string()>& sql,
                          const std::optional<std::string>& error) const {
  // A threshold of zero turns slow logging off rather than marking every statement as slow.
  const bool slow = options_.slow.count() > 0 && elapsed >= options_.slow;
  if (!error && !slow && !options_.log_all) return;
  const std::string location = fmt::format("{}:{}", where.file_name(), where.line());
  std::string body;
  // An error takes precedence: a statement that is both slow and failed is logged with its error
  // text, not the slow label.
  if (error) {
    body = FormatEntry(options_.colour, location, log::CutForLog(*error, kStatementLogBytes), true,
                       elapsed, rows, sql());
  } else if (slow) {
    // Whole seconds are shown as such: 1000 ms gives "1s", while 200 ms and 1500 ms stay in
    // milliseconds.
    const std::string label =
        fmt::format("SLOW SQL >= {}", options_.slow.count() % 1000 == 0
                                          ? fmt::format("{}s", options_.slow.count() / 1000)
                                          : fmt::format("{}ms", options_.slow.count()));
    body = FormatEntry(options_.colour, location, label, false, elapsed, rows, sql());
  } else {
    body = FormatEntry(options_.colour, location, std::nullopt, false, elapsed, rows, sql());
  }
  const CivilTime now = ToLocal(std::chrono::system_clock::now());
  std::string entry = fmt::format("\r\n{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", now.year,
                                  now.month, now.day, now.hour, now.minute, now.second, body);
  if (options_.sink) {
    options_.sink(entry);
  } else {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fflush(stdout);
  }
}

std::string ExplainSql(std::string_view sql, const std::vector<Value>& values, size_t limit) {
  std::string out;
  size_t total = 0;  // the whole text's size; only the first `limit` bytes are kept
  auto append = [&](std::string_view piece) {
    total += piece.size();
    // Past the limit, pieces are only counted, so `total` is still the full size for the closing
    // note.
    if (out.size() > limit) return;
    // One byte past the limit tells CutForLog below that the text goes on.
    const size_t room = limit - out.size();
    // With limit 10 and 8 bytes kept, room is 2: a piece of 5 adds 3 bytes, making 11, and later
    // pieces are no longer kept.
    out.append(piece.substr(0, room < piece.size() ? room + 1 : piece.size()));
  };
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == ':' && i + 1 < sql.size() && sql[i + 1] == 'p') {
      // Takes all the digits, so :p12 is the twelfth value and not :p1 followed by a 2.
      size_t j = i + 2;
      size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
      // Placeholders count from 1. A :p without digits, :p0 or a number beyond the values is
      // copied unchanged.
      if (j > i + 2 && n >= 1 && n <= values.size()) {
        append(Literal(values[n - 1]));
        // Stops on the last digit, since the loop adds one. The inserted value is not scanned, so
        // a ":p2" inside it stays as text.
        i = j - 1;
        continue;
      }
    }
    append(sql.substr(i, 1));
  }
  if (total <= limit) return out;
  return log::CutForLog(out, limit, total);
}

}  // namespace kvitra::db
