/*
 * Checks the parsers that turn option text into typed values, each by a table of texts it must
 * accept and one it must refuse. A refused text gives an empty result, so the tests can compare
 * the result with a plain value or test it as a bool.
 */
#include "values/command_values.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include "values/time_zone.h"

namespace vorblin {
namespace {

// Both ends of the range, 0.1 and 20, are accepted. The comparison is exact, so "3.3" must give
// the very float 3.3f.
TEST(CommandValues, Sensitivity) {
  const std::pair<const char*, float> good[] = {{"0.1", 0.1f},   {"0.5", 0.5f},  {"20", 20.0f},
                                                {"20.0", 20.0f}, {"1e1", 10.0f}, {"3.3", 3.3f}};
  for (const auto& [text, value] : good) EXPECT_EQ(ParseSensitivity(text), value) << text;
  // 20.0000001 and 0.09999999 read as the floats 20.0f and 0.1f, but the
  // values written are outside the documented range.
  for (const char* text : {"", "20.0000001", "0.09999999", "0", "-1", "nan", "inf", "1,5", " 1", "1 "})
    EXPECT_FALSE(ParseSensitivity(text)) << text;
}

// The limits 1000 and 384000 pass and their neighbours 999 and 384001 do not.
TEST(CommandValues, Rates) {
  EXPECT_EQ(ParseRate("1000"), 1000u);
  EXPECT_EQ(ParseRate("384000"), 384000u);
  for (const char* text : {"", "999", "384001", "44100Hz", "-8000", "4000000000", "44100.0"})
    EXPECT_FALSE(ParseRate(text)) << text;
}

TEST(CommandValues, DurationsAndTheirLimit) {
  // A bare number counts as seconds and the result is whole milliseconds: "0.0015s" is 1.5 ms and
  // gives 2, while "0.4ms" below is refused rather than becoming 0.
  const std::pair<const char*, std::int64_t> good[] = {
      {"90", 90000}, {"2sec", 2000}, {"0.0015s", 2}, {"168h", kWeekMs}, {"1ms", 1}};
  for (const auto& [text, ms] : good) EXPECT_EQ(ParseDuration(text), ms) << text;
  for (const char* text : {"169h", "0.4ms", "1..5s", ".", "1.2.3s", "5 s", "+5s"})
    EXPECT_FALSE(ParseDuration(text)) << text;
  // The second argument is an inclusive limit in milliseconds: 1min is exactly 60000, 61s would be
  // 61000.
  EXPECT_EQ(ParseDuration("1min", 60000), 60000);
  EXPECT_FALSE(ParseDuration("61s", 60000));
}

TEST(CommandValues, Seconds) {
  // Here the limit is in seconds and a unit is refused, unlike in ParseDuration.
  EXPECT_EQ(ParseSeconds("0.5", 10), 0.5);
  EXPECT_EQ(ParseSeconds("10", 10), 10.0);
  for (const char* text : {"", "0", "-1", "10.5", "+1", "1s", "nan", "inf"})
    EXPECT_FALSE(ParseSeconds(text, 10)) << text;
}

TEST(CommandValues, TimeZones) {
  const auto prague = TimeZoneNamed("Europe/Prague");
  ASSERT_TRUE(prague);
  EXPECT_EQ(prague->id(), "Europe/Prague");
  // Summer time there on 2021-08-17: UTC+2.
  EXPECT_EQ(prague->offsetFromUtc(QDateTime::fromSecsSinceEpoch(1629184500, QTimeZone::utc())), 7200);
  ASSERT_TRUE(TimeZoneNamed("UTC"));
  EXPECT_EQ(TimeZoneNamed("UTC")->offsetFromUtc(QDateTime::fromSecsSinceEpoch(0, QTimeZone::utc())), 0);
  // An empty name selects the system's zone instead of failing.
  EXPECT_EQ(TimeZoneNamed(""), QTimeZone::systemTimeZone());
  for (const char* text : {"Mars/Olympus", "europe prague", " UTC"}) EXPECT_FALSE(TimeZoneNamed(text)) << text;
  EXPECT_EQ(UnknownTimeZoneText("Mars/Olympus"),
            "--tz: 'Mars/Olympus' is not a time zone this system knows (e.g. Europe/Prague, UTC)");
}

}  // namespace
}  // namespace vorblin
