// Start times: file-name patterns in a time zone (with its clock changes),
// RFC 3339, broadcast-wave origination, and the order of the sources.
#include <gtest/gtest.h>

#include "summary/start_time.h"

namespace vorblin {
namespace {

constexpr UtcMicros Seconds(std::int64_t s) { return s * 1'000'000; }

struct NameCase {
  const char* name;
  const char* zone;
  std::optional<UtcMicros> expected;  // through the built-in patterns
};

TEST(StartTimeFromName, BuiltInPatternsInTheirZone) {
  const NameCase cases[] = {
      // Summer in Prague is UTC+2, winter UTC+1.
      {"17-08-2021_09h15_HIVE-3628.wav", "Europe/Prague", Seconds(1629184500)},  // 07:15Z
      {"hive3628_20210117_091500.wav", "Europe/Prague", Seconds(1610871300)},    // 08:15Z
      {"x_2021-08-17_09-15-30.wav", "America/New_York", Seconds(1629206130)},    // 13:15:30Z
      {"x_2021-08-17_09-15-30.wav", "UTC", Seconds(1629191730)},
      // 'Z' right after the time: UTC whatever the zone.
      {"7_2021-08-17T09-15-00Z.flac", "Europe/Prague", Seconds(1629191700)},
      // 02:30 on the night the clocks go forward does not exist: the offset
      // before the change (+1) is taken. On the night they go back it comes
      // twice: the first, still +2.
      {"hive_20210328_023000.wav", "Europe/Prague", Seconds(1616895000)},  // 01:30Z
      {"hive_20211031_023000.wav", "Europe/Prague", Seconds(1635640200)},  // 00:30Z
      // Impossible dates and times, and names without a time.
      {"hive_20210231_091500.wav", "UTC", std::nullopt},
      {"hive_20210817_251500.wav", "UTC", std::nullopt},
      {"hive_20210817_096000.wav", "UTC", std::nullopt},
      {"hive.wav", "UTC", std::nullopt},
      {"17-08-21_09h15.wav", "UTC", std::nullopt},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QTimeZone zone = ParseTimeZone(c.zone);
    std::optional<UtcMicros> got;
    for (const std::string& p : BuiltInNamePatterns())
      if ((got = TimeFromName(c.name, p, zone))) break;
    EXPECT_EQ(got, c.expected);
  }
}

TEST(StartTimeFromName, UserPatternsMatchTheWholeName) {
  const QTimeZone utc = ParseTimeZone("UTC");
  EXPECT_EQ(TimeFromName("rec2021.08.17-0915.wav", "rec%Y.%m.%d-%H%M.wav", utc), Seconds(1629191700));
  EXPECT_EQ(TimeFromName("rec2021.08.17-0915.wav.bak", "rec%Y.%m.%d-%H%M.wav", utc), std::nullopt);
  EXPECT_EQ(TimeFromName("100%_20210817.wav", "100%%_%Y%m%d.wav", utc), Seconds(1629158400));
  // '*' lets the fields find their place after text with digits in it.
  EXPECT_EQ(TimeFromName("a1b22c333_2021-08-17_x.wav", "*_%Y-%m-%d_*", utc), Seconds(1629158400));
  for (const char* bad : {"%Y%m", "%Y%m%d%q", "%Y%m%d%Y", "%Y%m%d%"})
    EXPECT_THROW(CheckNamePattern(bad), SummaryUsageError) << bad;
  EXPECT_NO_THROW(CheckNamePattern("*%Y%m%d*"));
}

TEST(StartTimeRfc3339, OffsetsFractionsAndRefusals) {
  EXPECT_EQ(ParseRfc3339("2021-08-17T09:15:00Z"), Seconds(1629191700));
  EXPECT_EQ(ParseRfc3339("2021-08-17t09:15:00z"), Seconds(1629191700));
  EXPECT_EQ(ParseRfc3339("2021-08-17T09:15:00.25+02:00"), Seconds(1629184500) + 250000);
  EXPECT_EQ(ParseRfc3339("2021-08-17 09:15:00-05:30"), Seconds(1629211500));
  EXPECT_EQ(ParseRfc3339("2021-08-17T09:15:00.1234567Z"), Seconds(1629191700) + 123456);
  for (const char* bad :
       {"", "2021-08-17T09:15:00", "2021-02-30T00:00:00Z", "2021-08-17T24:00:00Z", "2021-08-17T09:15Z",
        "2021-08-17T09:15:00.Z", "2021-08-17T09:15:00+2:00", "2021-08-17T09:15:00Zjunk", "17.08.2021 09:15"})
    EXPECT_EQ(ParseRfc3339(bad), std::nullopt) << bad;
}

TEST(StartTimeBext, LocalTimeWithAnySeparator) {
  const QTimeZone prague = ParseTimeZone("Europe/Prague");
  EXPECT_EQ(TimeFromBext("2021-08-17", "09:15:00", prague), Seconds(1629184500));
  EXPECT_EQ(TimeFromBext("2021:08:17", "09-15-00", prague), Seconds(1629184500));
  EXPECT_EQ(TimeFromBext("", "", prague), std::nullopt);
  EXPECT_EQ(TimeFromBext("2021-13-01", "00:00:00", prague), std::nullopt);
  EXPECT_EQ(TimeFromBext("2021-08-17", "9:15", prague), std::nullopt);
}

TEST(StartTimeSources, OptionThenBextThenNamesUserPatternsFirst) {
  const QTimeZone utc = ParseTimeZone("UTC");
  const BextTime bext{"2020-01-01", "00:00:00"};
  const std::string name = "/data/hive/01-02-2021_09h15.wav";

  StartTime t = FindStartTime(Seconds(5), bext, name, {}, utc);
  EXPECT_EQ(t.source, StartSource::Option);
  EXPECT_EQ(t.utc, Seconds(5));

  t = FindStartTime(std::nullopt, bext, name, {}, utc);
  EXPECT_EQ(t.source, StartSource::Bext);
  EXPECT_EQ(t.utc, Seconds(1577836800));

  // An empty bext date falls through to the name: 1 February by the
  // built-in pattern, 2 January by the user's, which is tried first.
  t = FindStartTime(std::nullopt, BextTime{"", ""}, name, {}, utc);
  EXPECT_EQ(t.source, StartSource::Name);
  EXPECT_EQ(t.utc, Seconds(1612170900));
  t = FindStartTime(std::nullopt, std::nullopt, name, {"%m-%d-%Y_%Hh%M*"}, utc);
  EXPECT_EQ(t.utc, Seconds(1609578900));
  EXPECT_NE(t.detail.find("%m-%d-%Y_%Hh%M*"), std::string::npos);

  t = FindStartTime(std::nullopt, std::nullopt, "/data/2021-08-17/hive.wav", {}, utc);  // folders are not read
  EXPECT_EQ(t.source, StartSource::Unknown);
  EXPECT_FALSE(t.utc);
}

TEST(StartTimeRecorders, GuanoAudioMothAndTwoDigitYears) {
  const QTimeZone prague = ParseTimeZone("Europe/Prague");
  // GUANO: with its offset in any of the ISO 8601 forms, or local without.
  EXPECT_EQ(TimeFromGuano("2021-08-17T09:15:00+01:00", prague), Seconds(1629188100));
  EXPECT_EQ(TimeFromGuano("2021-08-17T09:15:00+0100", prague), Seconds(1629188100));
  EXPECT_EQ(TimeFromGuano("2021-08-17T09:15:00-05", prague), Seconds(1629209700));
  EXPECT_EQ(TimeFromGuano(" 2021-08-17 09:15:00.5Z\r", prague), Seconds(1629191700) + 500000);
  EXPECT_EQ(TimeFromGuano("2021-08-17T09:15:00", prague), Seconds(1629184500));  // local, +2 in summer
  for (const char* bad : {"", "2021-08-17", "2021-08-17T09:15:00+1", "2021-08-32T09:15:00Z", "2021-08-17T09:15:00 junk",
                          "2021-08-17T09:15:00.+01:00"})
    EXPECT_EQ(TimeFromGuano(bad, prague), std::nullopt) << bad;

  // AudioMoth comments carry their zone.
  const std::string tail = " by AudioMoth 24F319055FDF2F5B at medium gain while battery was 4.2V.";
  EXPECT_EQ(TimeFromAudioMothComment("Recorded at 09:15:00 17/08/2021 (UTC)" + tail), Seconds(1629191700));
  EXPECT_EQ(TimeFromAudioMothComment("Recorded at 09:15:00 17/08/2021 (UTC+2)" + tail), Seconds(1629184500));
  EXPECT_EQ(TimeFromAudioMothComment("Recorded at 09:15:00 17/08/2021 (UTC-5:30)" + tail), Seconds(1629211500));
  EXPECT_EQ(TimeFromAudioMothComment("Recorded at 09:15:00 17/08/2021 (UTC+10)"), Seconds(1629155700));
  for (const std::string bad : {"", "Recorded at 9:15:00 17/08/2021 (UTC)", "Recorded at 09:15:00 31/02/2021 (UTC)",
                                "Recorded at 09:15:00 17/08/2021 (CET)", "Recorded at 09:15:00 17/08/2021 (UTC+)"})
    EXPECT_EQ(TimeFromAudioMothComment(bad), std::nullopt) << bad;

  // An AudioMoth name is UTC; the same digits after other text are local.
  EXPECT_EQ(TimeFromAudioMothName("20210817_091500.WAV"), Seconds(1629191700));
  EXPECT_EQ(TimeFromAudioMothName("SMU01234_20210817_091500.wav"), std::nullopt);
  EXPECT_EQ(TimeFromAudioMothName("20210817_091500_x.wav"), std::nullopt);
  EXPECT_EQ(TimeFromAudioMothName("20210817_091500."), std::nullopt);

  // %y is 2000-2099; %Y and %y together are two years.
  const QTimeZone utc = ParseTimeZone("UTC");
  EXPECT_EQ(TimeFromName("210817_0915.WAV", "%y%m%d_%H%M*", utc), Seconds(1629191700));
  EXPECT_NO_THROW(CheckNamePattern("%y%m%d_%H%M*"));
  EXPECT_THROW(CheckNamePattern("%Y%y%m%d"), SummaryUsageError);
  EXPECT_EQ(NamePatternHint({"%y%m%d_%H%M*"}), "");
  EXPECT_NE(NamePatternHint({"%y%m%d_%H%M"}).find("whole name, extension included"), std::string::npos);
}

TEST(StartTimeSources, EachSourceBeatsTheOnesAfterItAndAnUnreadableOneGivesWay) {
  const QTimeZone utc = ParseTimeZone("UTC");
  const std::string name = "/field/SMU01234_20200101_000000.wav";  // 2020-01-01T00:00:00Z by the built-in pattern
  StartClues all;
  all.vorblinStart = "2021-01-01T00:00:00.123Z";
  all.guanoTimestamp = "2021-02-01T00:00:00Z";
  all.comment = "Recorded at 00:00:00 01/03/2021 (UTC) by AudioMoth";
  all.bext = BextTime{"2021-04-01", "00:00:00"};
  all.fromMtime = Seconds(1);
  const struct {
    const char* what;
    void (*drop)(StartClues&);  // what is taken away before the lookup
    StartSource source;
    UtcMicros utc;
  } steps[] = {
      {"tag first", [](StartClues&) {}, StartSource::Tag, Seconds(1609459200) + 123000},
      {"unreadable tag", [](StartClues& c) { c.vorblinStart = "soon"; }, StartSource::Guano, Seconds(1612137600)},
      {"then GUANO", [](StartClues& c) { c.vorblinStart.reset(); }, StartSource::Guano, Seconds(1612137600)},
      {"then AudioMoth", [](StartClues& c) { c.guanoTimestamp.reset(); }, StartSource::AudioMoth, Seconds(1614556800)},
      {"then bext", [](StartClues& c) { c.comment = "a note"; }, StartSource::Bext, Seconds(1617235200)},
      {"bext without a time", [](StartClues& c) { c.bext->time = ""; }, StartSource::Name, Seconds(1577836800)},
      {"mtime last", [](StartClues& c) { c.bext.reset(); }, StartSource::Mtime, Seconds(1)},
  };
  StartClues clues = all;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.drop(clues);
    const std::string path = step.source == StartSource::Mtime ? "/field/ZOOM0001.WAV" : name;
    const StartTime t = FindStartTime(std::nullopt, clues, path, {}, utc);
    EXPECT_EQ(t.source, step.source);
    EXPECT_EQ(t.utc, step.utc);
  }
  EXPECT_EQ(FindStartTime(Seconds(7), all, name, {}, utc).source, StartSource::Option);
}

TEST(StartTimeZone, UnknownNamesAreRefused) {
  EXPECT_THROW(ParseTimeZone("Mars/Olympus"), SummaryUsageError);
  EXPECT_TRUE(ParseTimeZone("").isValid());
}

}  // namespace
}  // namespace vorblin
