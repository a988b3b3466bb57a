// Local days at both clock changes of 2026 in Prague, and in UTC.
#include "monitor/local_days.h"

#include <gtest/gtest.h>

#include "summary/start_time.h"

namespace vorblin::monitor {
namespace {

TEST(LocalDays, DaysOf23And25HoursAreWhole) {
  const LocalDays prague(ParseTimeZone("Europe/Prague"));
  const LocalDays utc;
  const struct {
    const LocalDays* days;
    const char* date;
    const char* start;  // UTC of local midnight
    std::int64_t hours;
  } cases[] = {
      {&prague, "2026-03-28", "2026-03-27T23:00:00Z", 24},
      {&prague, "2026-03-29", "2026-03-28T23:00:00Z", 23},  // spring forward
      {&prague, "2026-03-30", "2026-03-29T22:00:00Z", 24},
      {&prague, "2026-10-25", "2026-10-24T22:00:00Z", 25},  // fall back
      {&prague, "2026-10-26", "2026-10-25T23:00:00Z", 24},
      {&utc, "2026-03-29", "2026-03-29T00:00:00Z", 24},
  };
  for (const auto& c : cases) {
    // The division brings the parsed time to milliseconds, the unit of dayOf and startOf.
    const std::int64_t start = *ParseRfc3339(c.start) / 1000;
    const std::int64_t day = c.days->dayOf(start);
    EXPECT_EQ(LocalDays::dateText(day), c.date) << c.start;
    EXPECT_EQ(c.days->startOf(day), start) << c.date;
    // The length is taken between two local midnights, not assumed to be 24 hours. For 2026-03-29
    // it must be 23 * 3'600'000 = 82'800'000 ms.
    EXPECT_EQ(c.days->startOf(day + 1) - start, c.hours * 3'600'000) << c.date;
    // A day includes its first millisecond and excludes the next day's: one before the start
    // belongs to the previous day, and the last one before the next midnight still to this day.
    EXPECT_EQ(c.days->dayOf(start - 1), day - 1) << c.date;
    EXPECT_EQ(c.days->dayOf(start + c.hours * 3'600'000 - 1), day) << c.date;
  }
  EXPECT_EQ(prague.zoneName(), "Europe/Prague");
}

}  // namespace
}  // namespace vorblin::monitor
