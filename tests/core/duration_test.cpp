/*
 * Checks FormatDuration's text through one table: below a second a single unit with its fraction,
 * from a minute on every smaller unit down to seconds, so 1h gives "1h0m0s".
 */
#include <gtest/gtest.h>

#include "core/clock.h"

namespace kvitra {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, UnitLettersWithoutTrailingZeros) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},        {999ns, "999ns"},    {1500ns, "1.5µs"}, {350200us, "350.2ms"},
      {2510ms, "2.51s"},  {64200ms, "1m4.2s"}, {1h, "1h0m0s"},    {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
}

}  // namespace
}  // namespace kvitra
