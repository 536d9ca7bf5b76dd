// Time source seam: production uses the system clock, tests replace it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace kvitra {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits until Now() reaches `deadline`; false when `stop` was requested first. Waits in real
  // time; a clock that tests move by hand wakes its sleepers when it moves.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) const;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// A broken-down local (or UTC) time with the zone offset it was taken in.
struct CivilTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC
};

// Local wall-clock time of t in the process's time zone.
CivilTime ToLocal(TimePoint t);
// UTC wall-clock time of t.
CivilTime ToUtc(TimePoint t);
// The instant a civil time stands for, to the second (its offset applied). Seconds rather
// than TimePoint so that the year-1 zero value of the date types stays representable.
std::chrono::sys_seconds ToSysSeconds(const CivilTime& c);
// A civil time in UTC for an instant given in seconds and nanoseconds.
CivilTime UtcFromSysSeconds(std::chrono::sys_seconds s, int64_t nanos = 0);

// "2024-03-05T14:07:09+08:00" (or "Z" for a zero offset).
std::string FormatRfc3339(const CivilTime& c);
// "2024-03-05 14:07:09".
std::string FormatDateTime(const CivilTime& c);
// "2024-03-05".
std::string FormatDate(const CivilTime& c);
// "20240305".
std::string FormatCompactDate(const CivilTime& c);

// An elapsed time with unit letters: "350.2ms", "2.51s", "1m4.2s", "1h0m0s" (fraction digits
// without trailing zeros; "0s" for zero).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kvitra
