// Both JSON date types read exactly their pattern, leave the value alone when they refuse a
// text, and write back what they read.
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "core/json_date.h"
#include "fuzz_check.h"

namespace {

using kvitra::CivilTime;

// Each date starts from this value, so a refused text that changed it anyway shows up.
constexpr CivilTime kBefore{1999, 12, 31, 23, 59, 58, 7, 0};

// `width` is the length of the text written back, 19 or 10, and also tells whether the pattern has
// six groups or three.
template <class Date>
void Check(std::string_view raw, const RE2& pattern, size_t width, bool empty_is_null) {
  std::string_view text = raw;
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);

  Date date(kBefore);
  const auto read = date.FromJsonToken(raw);
  // Null succeeds without touching the value. Empty text counts as null only for the date-only
  // type; for the other it fails the pattern and must be refused.
  if (text == "null" || (empty_is_null && text.empty())) {
    FUZZ_CHECK(read && date == Date(kBefore));
    return;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const bool matched =
      width == 10 ? RE2::FullMatch(text, pattern, &year, &month, &day)
                  : RE2::FullMatch(text, pattern, &year, &month, &day, &hour, &minute, &second);
  // The pattern checks only digits, so 2023-02-29 or hour 24 matches and is ruled out here. For a
  // date alone the time fields stay 0 and pass.
  const bool valid =
      matched &&
      std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(unsigned(month)),
                                  std::chrono::day(unsigned(day)))
          .ok() &&
      hour < 24 && minute < 60 && second < 60;
  FUZZ_CHECK(read.has_value() == valid);
  if (!valid) {
    FUZZ_CHECK(date == Date(kBefore));
    return;
  }
  const std::string json = date.ToJson();
  // A fraction is read but not written: 2024-05-06 07:08:09.123 comes back as its first 19
  // characters.
  FUZZ_CHECK(json == "\"" + std::string(text.substr(0, width)) + "\"");
  Date back;
  FUZZ_CHECK(back.FromJsonToken(json) && back.ToJson() == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  static const RE2 k_date_time(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)(?:[.,]\d+)?)");
  static const RE2 k_date(R"((\d{4})-(\d\d)-(\d\d))");
  Check<kvitra::JsonDate>(raw, k_date_time, 19, false);
  Check<kvitra::JsonDateOnly>(raw, k_date, 10, true);
  return 0;
}
