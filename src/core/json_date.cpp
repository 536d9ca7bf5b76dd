#include "core/json_date.h"

#include <fmt/format.h>

namespace kvitra {
namespace {

constexpr std::string_view kDateTimePattern = "YYYY-MM-DD hh:mm:ss";
constexpr std::string_view kDatePattern = "YYYY-MM-DD";

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : k_days[month - 1];
}

// Reads exactly `width` digits at s[*pos].
bool Digits(std::string_view s, size_t* pos, size_t width, int* value) {
  // On failure neither the position nor the value is changed; both are written after the last
  // digit has passed.
  if (*pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += width;
  *value = v;
  return true;
}

bool Literal(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

// Parses the fixed pattern strictly; on failure returns the reason.
Result<CivilTime> ParseCivil(std::string_view text, bool with_time) {
  CivilTime t;
  size_t pos = 0;
  const auto cannot = [] { return Fail("cannot parse"); };
  if (!Digits(text, &pos, 4, &t.year) || !Literal(text, &pos, '-') ||
      !Digits(text, &pos, 2, &t.month) || !Literal(text, &pos, '-') ||
      !Digits(text, &pos, 2, &t.day)) {
    return cannot();
  }
  if (with_time) {
    if (!Literal(text, &pos, ' ') || !Digits(text, &pos, 2, &t.hour) || !Literal(text, &pos, ':') ||
        !Digits(text, &pos, 2, &t.minute) || !Literal(text, &pos, ':') ||
        !Digits(text, &pos, 2, &t.second)) {
      return cannot();
    }
    // A fraction of a second may follow the seconds; digits beyond nanoseconds are ignored.
    if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && text[pos + 1] >= '0' &&
        text[pos + 1] <= '9') {
      // A separator is consumed only when a digit follows, so "14:07:09." stops at the dot and
      // fails below as extra text.
      ++pos;
      int64_t nanos = 0;
      int digits = 0;
      for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (digits < 9) {
          nanos = nanos * 10 + (text[pos] - '0');
          ++digits;
        }
      }
      // Scales a short fraction up to nanoseconds: ".5" gives 5 with one digit, and eight
      // multiplications make it 500000000.
      for (; digits < 9; ++digits) nanos *= 10;
      t.nanos = nanos;
    }
  }
  if (pos != text.size()) return Fail("extra text");
  if (t.month < 1 || t.month > 12) return Fail("month out of range");
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return Fail("day out of range");
  // Digits accepts no sign, so the time fields cannot be negative and only their upper bounds need
  // a test. Without with_time they keep their defaults.
  if (t.hour > 23) return Fail("hour out of range");
  if (t.minute > 59) return Fail("minute out of range");
  if (t.second > 59) return Fail("second out of range");
  return t;  // no zone in the text: the wall-clock time is taken as UTC
}

Status Read(std::string_view raw, bool with_time, bool empty_is_null, CivilTime* out) {
  const std::string_view text = StripQuotes(raw);
  // The quotes are already gone, so a quoted "null" counts as null too. Success is returned
  // without touching the output.
  if (text == "null" || (empty_is_null && text.empty())) return {};
  auto parsed = ParseCivil(text, with_time);
  if (!parsed) {
    return Fail(fmt::format("parsing time \"{}\" as \"{}\": {}", text,
                            with_time ? kDateTimePattern : kDatePattern, parsed.error().message));
  }
  *out = *parsed;
  return {};
}

// Values in different zones are compared after conversion to system seconds. That conversion
// carries whole seconds only, so the nanoseconds are compared separately.
bool SameInstant(const CivilTime& a, const CivilTime& b) {
  return ToSysSeconds(a) == ToSysSeconds(b) && a.nanos == b.nanos;
}

bool IsZeroTime(const CivilTime& t) { return SameInstant(t, CivilTime()); }

}  // namespace

std::string_view StripQuotes(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return raw;
}

bool JsonDate::IsZero() const { return IsZeroTime(time_); }
std::string JsonDate::ToJson() const { return "\"" + FormatDateTime(time_) + "\""; }
// An empty text is an error here, failing at the first digit of the year, while the date-only
// reader accepts it like null.
Status JsonDate::FromJsonToken(std::string_view raw) { return Read(raw, true, false, &time_); }
bool operator==(const JsonDate& a, const JsonDate& b) { return SameInstant(a.time_, b.time_); }

bool JsonDateOnly::IsZero() const { return IsZeroTime(time_); }
std::string JsonDateOnly::ToJson() const { return "\"" + FormatDate(time_) + "\""; }
Status JsonDateOnly::FromJsonToken(std::string_view raw) { return Read(raw, false, true, &time_); }
bool operator==(const JsonDateOnly& a, const JsonDateOnly& b) {
  return SameInstant(a.time_, b.time_);
}

}  // namespace kvitra
