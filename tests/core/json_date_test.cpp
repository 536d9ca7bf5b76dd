/*
 * Pins down how JsonDate and JsonDateOnly convert between wall-clock fields, instants and JSON
 * text. Values are built from a CivilTime or a time point, written with ToJson and read with
 * FromJsonToken, which takes the raw token with its quotes. The text has no zone, so writing drops
 * the offset and reading yields UTC. A null or a failed read leaves the target as it was; the
 * types differ in their pattern and in that only JsonDateOnly takes an empty string as no value.
 */
#include "core/json_date.h"

#include <gtest/gtest.h>

namespace kvitra {
namespace {

using std::chrono::sys_days;

CivilTime Civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t nanos = 0,
                int32_t offset = 0) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s, c.nanos = nanos;
  c.offset_seconds = offset;
  return c;
}

TEST(JsonDateTest, WritesWallClockWithoutFractionOrZone) {
  EXPECT_EQ(JsonDate(Civil(2024, 3, 5, 14, 7, 9, 750'000'000, 8 * 3600)).ToJson(),
            "\"2024-03-05 14:07:09\"");
  // Converted to UTC this would be 04:59:59 on the 6th; the date written is the one on the local
  // clock.
  EXPECT_EQ(JsonDateOnly(Civil(2024, 3, 5, 23, 59, 59, 0, -5 * 3600)).ToJson(), "\"2024-03-05\"");
  EXPECT_EQ(JsonDate().ToJson(), "\"0001-01-01 00:00:00\"");
  EXPECT_EQ(JsonDateOnly().ToJson(), "\"0001-01-01\"");
  EXPECT_TRUE(JsonDate().IsZero());
}

TEST(JsonDateTest, FromTimePointKeepsTheInstant) {
  // 9750 ms is 9 s and 750 ms, so the time is 14:07:09.75: Seconds() drops the fraction and
  // Civil() keeps it as nanoseconds.
  const TimePoint t = sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14) +
                      std::chrono::minutes(7) + std::chrono::milliseconds(9750);
  const JsonDate d = JsonDate::FromTimePoint(t);
  EXPECT_EQ(d.Seconds(), std::chrono::floor<std::chrono::seconds>(t));
  EXPECT_EQ(d.Civil().nanos, 750'000'000);
  // The offset depends on the zone of the machine running the test, so it is compared with ToLocal
  // instead of a fixed number.
  EXPECT_EQ(d.Civil().offset_seconds, ToLocal(t).offset_seconds);
  EXPECT_FALSE(d.IsZero());
}

TEST(JsonDateTest, ReadsStrictPatternAsUtc) {
  JsonDate d;
  ASSERT_TRUE(d.FromJsonToken("\"2024-03-05 14:07:09\""));
  EXPECT_EQ(d.Seconds(), sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14) +
                             std::chrono::minutes(7) + std::chrono::seconds(9));
  EXPECT_EQ(d.Civil().offset_seconds, 0);
  EXPECT_EQ(d.ToJson(), "\"2024-03-05 14:07:09\"");

  // A point or a comma may start the fraction. It is scaled to nanoseconds, .5 giving 500,000,000,
  // and digits past the ninth are dropped. The value keeps it although ToJson leaves it out.
  const struct {
    const char* raw;
    int64_t nanos;
  } fractions[] = {
      {"\"2024-03-05 14:07:09.5\"", 500'000'000},
      {"\"2024-03-05 14:07:09,25\"", 250'000'000},
      {"\"2024-03-05 14:07:09.123456789123\"", 123'456'789},
      {"2024-03-05 14:07:09", 0},          // bare token
      {"\"\"2024-03-05 14:07:09\"\"", 0},  // every quote stripped
  };
  for (const auto& f : fractions) {
    JsonDate v;
    ASSERT_TRUE(v.FromJsonToken(f.raw)) << f.raw;
    EXPECT_EQ(v.Civil().nanos, f.nanos) << f.raw;
    EXPECT_EQ(v.ToJson(), "\"2024-03-05 14:07:09\"") << f.raw;
  }
  ASSERT_TRUE(d.FromJsonToken("\"2024-02-29 23:59:59\""));  // leap year
  ASSERT_TRUE(d.FromJsonToken("\"2000-02-29 00:00:00\""));
}

TEST(JsonDateTest, RejectsAnythingElseAndKeepsTheValue) {
  const JsonDate before(Civil(2020, 1, 2, 3, 4, 5));
  // Each text breaks the pattern or the calendar. 2023 is no leap year, and 1900 is none either,
  // being divisible by 100 but not by 400; 24:00:00 and a second of 60 are refused as well.
  for (const char* raw : {"\"2024-3-5 14:07:09\"",
                          "\"2024-03-05T14:07:09\"",
                          "\"\"",
                          "\"2024-03-05\"",
                          "\"2024-02-30 10:00:00\"",
                          "\"2023-02-29 10:00:00\"",
                          "\"1900-02-29 10:00:00\"",
                          "\"2024-13-01 10:00:00\"",
                          "\"2024-00-01 10:00:00\"",
                          "\"2024-04-31 10:00:00\"",
                          "\"2024-03-05 24:00:00\"",
                          "\"2024-03-05 14:60:00\"",
                          "\"2024-03-05 14:07:60\"",
                          "\"2024-03-05 14:07:09.\"",
                          "\"2024-03-05 14:07:09Z\"",
                          "\"2024-03-05 14:07:09+08:00\"",
                          "\" 2024-03-05 14:07:09\"",
                          "\"24-03-05 14:07:09\"",
                          "\"NULL\"",
                          "123",
                          "true"}) {
    JsonDate d = before;
    auto status = d.FromJsonToken(raw);
    EXPECT_FALSE(status.has_value()) << raw;
    EXPECT_EQ(d, before) << raw;
    EXPECT_EQ(d.Civil().hour, 3);
  }
  JsonDate d;
  const auto status = d.FromJsonToken("\"2024-3-5 14:07:09\"");
  // Text of the wrong shape gives "cannot parse", while well-formed text with an impossible day
  // gives "day out of range".
  EXPECT_EQ(status.error().message,
            "parsing time \"2024-3-5 14:07:09\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse");
  EXPECT_EQ(d.FromJsonToken("\"2024-02-30 10:00:00\"").error().message,
            "parsing time \"2024-02-30 10:00:00\" as \"YYYY-MM-DD hh:mm:ss\": day out of range");
}

TEST(JsonDateTest, NullLeavesEitherTypeUnchanged) {
  const CivilTime set = Civil(2020, 1, 2, 3, 4, 5);
  // Quotes are stripped before the check, so a quoted null counts too; the upper-case "NULL" above
  // does not.
  for (const char* raw : {"null", "\"null\""}) {
    JsonDate d(set);
    EXPECT_TRUE(d.FromJsonToken(raw)) << raw;
    EXPECT_EQ(d, JsonDate(set));
    JsonDateOnly o(set);
    EXPECT_TRUE(o.FromJsonToken(raw)) << raw;
    EXPECT_EQ(o, JsonDateOnly(set));
  }
}

TEST(JsonDateOnlyTest, ReadsDatesAndTakesEmptyAsNoValue) {
  JsonDateOnly d(Civil(2020, 1, 2, 3, 4, 5));
  EXPECT_TRUE(d.FromJsonToken("\"\""));
  EXPECT_EQ(d.Civil().year, 2020);

  ASSERT_TRUE(d.FromJsonToken("\"2024-03-05\""));
  EXPECT_EQ(d.Seconds(), sys_days(std::chrono::year(2024) / 3 / 5));
  // A read replaces the whole value: the 03:04:05 set at the start is gone.
  EXPECT_EQ(d.Civil().hour, 0);
  EXPECT_EQ(d.ToJson(), "\"2024-03-05\"");

  for (const char* raw : {"\"2024-02-30\"", "\"2023-02-29\"", "\"2024-3-05\"",
                          "\"2024-03-05 00:00:00\"", "\"2024-03-05.5\"", "\"20240305\""}) {
    JsonDateOnly v;
    EXPECT_FALSE(v.FromJsonToken(raw).has_value()) << raw;
    EXPECT_TRUE(v.IsZero()) << raw;
  }
  EXPECT_EQ(JsonDateOnly().FromJsonToken("\"2024-02-30\"").error().message,
            "parsing time \"2024-02-30\" as \"YYYY-MM-DD\": day out of range");
  EXPECT_TRUE(JsonDateOnly().FromJsonToken("\"2024-02-29\""));
}

}  // namespace
}  // namespace kvitra
