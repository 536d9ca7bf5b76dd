#include "core/clock.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

namespace kvitra {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

CivilTime Split(TimePoint t, int32_t offset) {
  const auto shifted = t + seconds(offset);
  const auto day = floor<days>(shifted);
  const year_month_day ymd(day);
  const auto since_midnight = shifted - day;
  const auto secs = floor<seconds>(since_midnight);
  CivilTime c;
  c.year = int(ymd.year());
  c.month = int(unsigned(ymd.month()));
  c.day = int(unsigned(ymd.day()));
  c.hour = int(secs.count() / 3600);
  c.minute = int(secs.count() / 60 % 60);
  c.second = int(secs.count() % 60);
  c.nanos = duration_cast<nanoseconds>(since_midnight - secs).count();
  c.offset_seconds = offset;
  return c;
}

}  // namespace

CivilTime ToLocal(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is the offset in force at that instant, daylight saving included, so it is looked up
  // for each call.
  return Split(t, int32_t(tm.tm_gmtoff));
}

CivilTime ToUtc(TimePoint t) { return Split(t, 0); }

std::chrono::sys_seconds ToSysSeconds(const CivilTime& c) {
  const sys_days day = std::chrono::year(c.year) / std::chrono::month(unsigned(c.month)) /
                       std::chrono::day(unsigned(c.day));
  return std::chrono::sys_seconds(day) + std::chrono::hours(c.hour) +
         std::chrono::minutes(c.minute) + seconds(c.second) - seconds(c.offset_seconds);
}

CivilTime UtcFromSysSeconds(std::chrono::sys_seconds s, int64_t nanos) {
  const auto day = floor<days>(s);
  const year_month_day ymd(day);
  const auto secs = (s - day).count();
  CivilTime c;
  c.year = int(ymd.year());
  c.month = int(unsigned(ymd.month()));
  c.day = int(unsigned(ymd.day()));
  c.hour = int(secs / 3600);
  c.minute = int(secs / 60 % 60);
  c.second = int(secs % 60);
  // Stored as given, with no carry into the seconds; offsetSeconds keeps its default of 0, which
  // means UTC.
  c.nanos = nanos;
  return c;
}

std::string FormatRfc3339(const CivilTime& c) {
  std::string zone = "Z";
  if (c.offset_seconds != 0) {
    const int off = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
    zone =
        fmt::format("{}{:02}:{:02}", c.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, zone);
}

std::string FormatDateTime(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatDate(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string FormatCompactDate(const CivilTime& c) {
  return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

bool Clock::SleepUntil(TimePoint deadline, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // Stop is tested before the deadline, so a stop already requested gives false even when the
  // deadline has passed.
  while (!stop.stop_requested()) {
    const TimePoint now = Now();
    if (now >= deadline) return true;
    // Nothing notifies this local condition variable; the wait ends by timeout or stop, and the
    // loop then asks Now() again because it may not have advanced by the time waited.
    wake.wait_for(lock, stop, deadline - now, [] { return false; });
  }
  return false;
}

namespace {

// ".5" for the last `digits` decimal digits of `u` (trailing zeros dropped, nothing for zero);
// `u` keeps the digits before them.
std::string TakeFraction(uint64_t& u, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  const uint64_t fraction = u % scale;
  u /= scale;
  if (fraction == 0) return {};
  // Zero-padded to full width: 1050 with 3 digits leaves u at 1 and gives ".050", trimmed to
  // ".05".
  std::string text = fmt::format(".{:0{}}", fraction, digits);
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negated as unsigned, since the lowest int64 value has no positive counterpart.
  uint64_t u = negative ? uint64_t(0) - uint64_t(d.count()) : uint64_t(d.count());
  std::string text;
  if (u == 0) {
    text = "0s";
  } else if (u < 1000) {
    text = fmt::format("{}ns", u);
  } else if (u < 1000'000) {
    // A separate statement because TakeFraction changes u, and the order in which call arguments
    // are evaluated is unspecified.
    std::string fraction = TakeFraction(u, 3);
    text = fmt::format("{}{}µs", u, fraction);
  } else if (u < 1000'000'000) {
    std::string fraction = TakeFraction(u, 6);
    text = fmt::format("{}{}ms", u, fraction);
  } else {
    std::string fraction = TakeFraction(u, 9);
    const uint64_t seconds = u % 60, minutes = u / 60 % 60, hours = u / 3600;
    if (hours > 0) {
      text = fmt::format("{}h{}m{}{}s", hours, minutes, seconds, fraction);
    } else if (minutes > 0) {
      text = fmt::format("{}m{}{}s", minutes, seconds, fraction);
    } else {
      text = fmt::format("{}{}s", seconds, fraction);
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace kvitra
