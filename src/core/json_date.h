// Date-time and date values with the fixed JSON text forms "2024-03-05 14:07:09" and
// "2024-03-05".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace kvitra {

// The text of a raw JSON token with every '"' at either end removed, as the date and
// enumeration readers take it (no unescaping): "\"null\"" and null both give null.
std::string_view StripQuotes(std::string_view raw);

// A point in time with the zone it is expressed in. The zero value is 0001-01-01 00:00:00 UTC.
class JsonDate {
 public:
  JsonDate() = default;
  explicit JsonDate(const CivilTime& time) : time_(time) {}
  // The instant in the process's local zone, as the clock gives it.
  static JsonDate FromTimePoint(TimePoint t) { return JsonDate(ToLocal(t)); }

  const CivilTime& Civil() const { return time_; }
  // The instant, to the second (the zone offset applied).
  std::chrono::sys_seconds Seconds() const { return ToSysSeconds(time_); }
  bool IsZero() const;

  // "\"2024-03-05 14:07:09\"": wall-clock time in its own zone; no offset, fraction dropped.
  std::string ToJson() const;
  // Reads a raw JSON token. Every leading and trailing '"' is stripped; "null" leaves the
  // value unchanged; otherwise the text must be exactly "YYYY-MM-DD hh:mm:ss", optionally
  // followed by '.' or ',' and fraction digits, and is taken as UTC. On error the value is
  // unchanged and the message names the input and the pattern.
  Status FromJsonToken(std::string_view raw);

  // Equal when both stand for the same instant (zones may differ).
  friend bool operator==(const JsonDate& a, const JsonDate& b);

 private:
  CivilTime time_;
};

// A date: the same value as JsonDate, written and read as "2024-03-05" only.
class JsonDateOnly {
 public:
  JsonDateOnly() = default;
  explicit JsonDateOnly(const CivilTime& time) : time_(time) {}
  static JsonDateOnly FromTimePoint(TimePoint t) { return JsonDateOnly(ToLocal(t)); }

  const CivilTime& Civil() const { return time_; }
  std::chrono::sys_seconds Seconds() const { return ToSysSeconds(time_); }
  bool IsZero() const;

  // "\"2024-03-05\"".
  std::string ToJson() const;
  // As JsonDate::FromJsonToken with the pattern "YYYY-MM-DD" (time of day 00:00:00 UTC);
  // the empty string, like "null", leaves the value unchanged.
  Status FromJsonToken(std::string_view raw);

  // Equal when both stand for the same instant.
  friend bool operator==(const JsonDateOnly& a, const JsonDateOnly& b);

 private:
  CivilTime time_;
};

}  // namespace kvitra
