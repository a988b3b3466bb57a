#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "monitor/day_summaries.h"
#include "monitor/recorder.h"
#include "monitor_test_util.h"
#include "summary/start_time.h"

namespace vorblin::monitor {
namespace {

using test_support::listFolder;

constexpr std::int64_t kMidnight = 1797379200000;  // 2026-12-16T00:00:00Z

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Recording {
  QTemporaryDir dir;
  SummarySettings summary;
  RecorderSettings recorder;
  std::vector<std::string> log;

  Recording() {
    summary.out = recorder.out = dir.path().toStdString();
    summary.colony = recorder.colony = "c7";
    summary.rate = recorder.rate = 8000;
    summary.bands = {{"hum", 190, 300}, {"total", 50, 2000}};
    summary.intervalBlocks = IntervalBlocks(1.0, 8000);  // 16 blocks, 1.024 s
    recorder.segmentMs = 600000;
  }
  // Records a 250 Hz tone from `startMs` for `seconds`.
  void record(std::int64_t startMs, double seconds) {
    DaySummaries sink(summary, [this](const std::string& l) { log.push_back(l); });
    Recorder r(
        recorder, [this](const std::string& l) { log.push_back(l); }, &sink);
    const std::size_t total = static_cast<std::size_t>(seconds * 8000);
    std::vector<Sample> batch(4000);
    for (std::size_t i = 0; i < total; i += batch.size()) {
      for (std::size_t j = 0; j < batch.size(); ++j)
        batch[j] = static_cast<Sample>(std::lrint(8000 * std::sin(2 * 3.141592653589793 * 250 * (i + j) / 8000.0)));
      const std::int64_t t = startMs + static_cast<std::int64_t>(i / 8);
      r.feed(batch.data(), std::min(batch.size(), total - i), t);
      r.tick(t);
    }
    r.finish(startMs + static_cast<std::int64_t>(seconds * 1000));
  }
  std::string path(const std::string& name) const { return summary.out + "/c7/" + name; }
};

// A recording across midnight: each row goes to the file of the day its
// interval starts in, both files keep the segment's name, and the first
// day's timeline is made final when the next day begins.
TEST(MonitorDaySummaries, MidnightSplitsRowsAndTimelines) {
  Recording run;
  run.record(kMidnight - 2000, 5.0);
  const auto before = lines(run.path("bands-2026-12-15.csv"));
  const auto after = lines(run.path("bands-2026-12-16.csv"));
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0], "file,colony,utc,time_s,blocks,hum,total");
  const auto startsWith = [](const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; };
  EXPECT_TRUE(startsWith(before[1], "c7_2026-12-15T23-59-58Z.flac,c7,2026-12-15T23:59:58.000Z,0,16,")) << before[1];
  EXPECT_TRUE(startsWith(before[2], "c7_2026-12-15T23-59-58Z.flac,c7,2026-12-15T23:59:59.024Z,1.024,16,")) << before[2];
  // 5 s hold 78 whole blocks: 4 full intervals and one of 14 blocks.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_TRUE(startsWith(after[1], "c7_2026-12-15T23-59-58Z.flac,c7,2026-12-16T00:00:00.048Z,2.048,16,")) << after[1];
  EXPECT_NE(after[3].find(",4.096,14,"), std::string::npos) << after[3];

  // The whole first day: the header, then 1440 rows of a minute; grey where
  // nothing was recorded, painted in the last minute.
  QImage day1(QString::fromStdString(run.path("timeline-2026-12-15.png")));
  ASSERT_FALSE(day1.isNull());
  const TimelineLayout layout = TimelineLayoutFor(0, 1439);
  ASSERT_EQ(day1.height(), layout.height());
  const auto colourAt = [&](const QImage& image, int row, int x) {
    return static_cast<Colour>(image.pixel(layout.marginWidth + x, layout.headerHeight + row) & 0xFFFFFF);
  };
  const Colour grey = ((kGapColour & 0xFF) << 16) | (kGapColour & 0xFF00) | (kGapColour >> 16);  // as RGB
  EXPECT_EQ(colourAt(day1, 1438, 20), grey);
  EXPECT_NE(colourAt(day1, 1439, 20), grey);
  // The new day so far: its first minute.
  QImage day2(QString::fromStdString(run.path("timeline-2026-12-16.png")));
  ASSERT_FALSE(day2.isNull());
  EXPECT_EQ(day2.height(), TimelineLayoutFor(0, 0).height());
  EXPECT_NE(colourAt(day2, 0, 20), grey);
  EXPECT_TRUE(run.log.empty());
}

// Rows are appended: a later run (a restart) adds to the day's file
// without a second header, and its rows name its own segment.
TEST(MonitorDaySummaries, RestartAppendsToTheDay) {
  Recording run;
  run.record(kMidnight + 3600000, 2.0);
  run.record(kMidnight + 3610000, 2.0);
  const auto rows = lines(run.path("bands-2026-12-16.csv"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& l) { return l.rfind("file,", 0) == 0; }), 1);
  EXPECT_EQ(rows[3].rfind("c7_2026-12-16T01-00-10Z.flac,c7,2026-12-16T01:00:10.000Z,0,16,", 0), 0u) << rows[3];
}

// Two runs that start in the same second: the second segment is X-2.flac on
// disk, and its rows say so.
TEST(MonitorDaySummaries, SegmentsOfTheSameSecondAreNamedAsOnDisk) {
  Recording run;
  run.record(kMidnight + 3600000, 1.5);
  run.record(kMidnight + 3600400, 1.5);
  EXPECT_EQ(listFolder(run.path("2026-12-16")),
            (std::vector<std::string>{"c7_2026-12-16T01-00-00Z-2.flac", "c7_2026-12-16T01-00-00Z.flac"}));
  const auto rows = lines(run.path("bands-2026-12-16.csv"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].rfind("c7_2026-12-16T01-00-00Z.flac,", 0), 0u) << rows[1];
  EXPECT_EQ(rows[3].rfind("c7_2026-12-16T01-00-00Z-2.flac,c7,2026-12-16T01:00:00.400Z,", 0), 0u) << rows[3];
}

// A kept partial file: the rows that named the segment name the file on
// disk, in every bands file of its day and the next, and no other row.
TEST(MonitorDaySummaries, RowsOfARenamedSegmentNameTheFileOnDisk) {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  const std::string header = "file,colony,utc,time_s,blocks,hum\n";
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder + "/" + name) << text;
  };
  write("bands-2026-12-15.csv", header +
                                    "x.flac,7,2026-12-15T23:59:59.000Z,0,16,-3.00\n"
                                    "y.flac,7,2026-12-15T23:59:59.000Z,0,16,-3.00\n");
  write("bands-2026-12-15-2.csv", header + "x.flac,7,2026-12-15T23:59:59.500Z,0.5,16,-3.00\n");
  write("bands-2026-12-16.csv", header +
                                    "x.flac,7,2026-12-16T00:00:00.000Z,1,16,-3.00\n"
                                    "\"x.flac,\",7,2026-12-16T00:00:00.000Z,1,16,-3.00\n");
  write("bands-2026-12-17.csv", header + "x.flac,7,2026-12-17T00:00:00.000Z,0,16,-3.00\n");
  const auto files = BandFilesFrom(folder, "2026-12-15");
  EXPECT_EQ(files, (std::vector<std::string>{folder + "/bands-2026-12-15.csv", folder + "/bands-2026-12-15-2.csv",
                                             folder + "/bands-2026-12-16.csv"}));
  EXPECT_TRUE(BandFilesFrom(folder, "lost+found").empty());
  EXPECT_TRUE(BandFilesFrom(folder, "2026-1x-15").empty());
  EXPECT_EQ(RenameInBandRows(files, "x.flac", "x.partial.flac"), "");
  EXPECT_EQ(lines(folder + "/bands-2026-12-15.csv"),
            (std::vector<std::string>{"file,colony,utc,time_s,blocks,hum",
                                      "x.partial.flac,7,2026-12-15T23:59:59.000Z,0,16,-3.00",
                                      "y.flac,7,2026-12-15T23:59:59.000Z,0,16,-3.00"}));
  EXPECT_EQ(lines(folder + "/bands-2026-12-15-2.csv")[1], "x.partial.flac,7,2026-12-15T23:59:59.500Z,0.5,16,-3.00");
  EXPECT_EQ(lines(folder + "/bands-2026-12-16.csv")[2], "\"x.flac,\",7,2026-12-16T00:00:00.000Z,1,16,-3.00");
  EXPECT_EQ(lines(folder + "/bands-2026-12-17.csv")[1], "x.flac,7,2026-12-17T00:00:00.000Z,0,16,-3.00");
}

// A clock set back an hour just after midnight: the segments that follow
// are named and stamped in the day before, whose picture was final; their
// sound is painted on it all the same, and what came before the step stays
// on the new day's.
TEST(MonitorDaySummaries, AClockSetBackAcrossMidnightLeavesNoSoundOffBothDays) {
  Recording run;
  run.recorder.segmentMs = 10000;
  {
    DaySummaries sink(run.summary, [&run](const std::string& l) { run.log.push_back(l); });
    Recorder r(
        run.recorder, [&run](const std::string& l) { run.log.push_back(l); }, &sink);
    // Day before, 23:59:00 to 23:59:20; then 00:00:30 to 00:01:00, when the
    // clock is set back an hour, and 30 s more from 23:01:00.
    std::vector<Sample> batch(4000);
    for (std::size_t j = 0; j < batch.size(); ++j)
      batch[j] = static_cast<Sample>(std::lrint(8000 * std::sin(2 * 3.141592653589793 * 250 * j / 8000.0)));
    const auto play = [&](std::int64_t fromMs, int seconds) {
      for (int i = 0; i < seconds * 2; ++i) {
        r.feed(batch.data(), batch.size(), fromMs + i * 500);
        r.tick(fromMs + i * 500);
      }
    };
    play(kMidnight - 60000, 20);
    r.interrupt();
    play(kMidnight + 30000, 30);
    play(kMidnight + 60000 - 3600000, 30);
    r.finish(kMidnight - 3600000 + 90000);
  }
  const TimelineLayout layout = TimelineLayoutFor(0, 0);
  const Colour grey = ((kGapColour & 0xFF) << 16) | (kGapColour & 0xFF00) | (kGapColour >> 16);
  const auto painted = [&](const std::string& date, std::int64_t minuteOfDay) {
    QImage image(QString::fromStdString(run.path("timeline-" + date + ".png")));
    if (image.isNull() || layout.headerHeight + minuteOfDay >= image.height()) return false;
    return static_cast<Colour>(
               image.pixel(layout.marginWidth + 20, layout.headerHeight + static_cast<int>(minuteOfDay)) & 0xFFFFFF) !=
           grey;
  };
  EXPECT_TRUE(painted("2026-12-15", 23 * 60 + 59));  // before midnight
  EXPECT_TRUE(painted("2026-12-16", 0));             // after midnight, before the step
  EXPECT_FALSE(painted("2026-12-15", 23 * 60));
  EXPECT_TRUE(painted("2026-12-15", 23 * 60 + 1));  // after the step: 23:01:00 to 23:01:30
  EXPECT_FALSE(painted("2026-12-15", 23 * 60 + 2));
  EXPECT_TRUE(run.log.empty()) << run.log.front();
}

// Local days in Prague at both clock changes of 2026: the day of 23 hours
// and the day of 25 are each one folder, one bands file and one timeline,
// from local midnight to local midnight; segment names stay UTC.
TEST(MonitorDaySummaries, LocalDaysOfTwentyThreeAndTwentyFiveHours) {
  const struct {
    const char* date;
    const char* dayBefore;
    const char* dayAfter;
    const char* startUtc;  // local midnight
    int hours;
    const char* firstSegment;  // two seconds before midnight, in the day before's folder
  } cases[] = {
      {"2026-03-29", "2026-03-28", "2026-03-30", "2026-03-28T23:00:00Z", 23, "2026-03-28/c7_2026-03-28T22-59-58Z.flac"},
      {"2026-10-25", "2026-10-24", "2026-10-26", "2026-10-24T22:00:00Z", 25, "2026-10-24/c7_2026-10-24T21-59-58Z.flac"},
  };
  for (const auto& c : cases) {
    Recording run;
    run.summary.days = run.recorder.days = LocalDays(ParseTimeZone("Europe/Prague"));
    const std::int64_t start = *ParseRfc3339(c.startUtc) / 1000;
    const std::int64_t end = start + std::int64_t{c.hours} * 3'600'000;
    run.record(start - 2000, 5.0);
    run.record(end - 2000, 5.0);
    const auto folder = [&](const std::string& date) { return listFolder(run.path(date)); };
    ASSERT_EQ(folder(c.dayBefore).size(), 1u) << c.date;
    EXPECT_EQ(std::string(c.dayBefore) + "/" + folder(c.dayBefore)[0], c.firstSegment);
    ASSERT_EQ(folder(c.date).size(), 1u) << c.date;
    EXPECT_EQ(folder(c.date)[0], "c7_" + UtcStamp(end - 2000) + ".flac") << c.date;
    // The day's rows: from local midnight to the last second before the next.
    const auto rows = lines(run.path(std::string("bands-") + c.date + ".csv"));
    ASSERT_EQ(rows.size(), 1u + 3u + 2u) << c.date;
    EXPECT_NE(rows[1].find("," + FormatUtc((start + 48) * 1000) + ","), std::string::npos) << rows[1];
    EXPECT_EQ(lines(run.path(std::string("bands-") + c.dayAfter + ".csv")).size(), 1u + 3u) << c.date;

    // The day's timeline is whole: one row a minute for every minute of
    // the day, the first and the last painted, those between grey.
    QImage image(QString::fromStdString(run.path(std::string("timeline-") + c.date + ".png")));
    ASSERT_FALSE(image.isNull()) << c.date;
    const TimelineLayout layout = TimelineLayoutFor(0, c.hours * 60 - 1);
    ASSERT_EQ(image.height(), layout.height()) << c.date;
    const auto colourAt = [&](int row) {
      return static_cast<Colour>(image.pixel(layout.marginWidth + 20, layout.headerHeight + row) & 0xFFFFFF);
    };
    const Colour grey = ((kGapColour & 0xFF) << 16) | (kGapColour & 0xFF00) | (kGapColour >> 16);
    EXPECT_NE(colourAt(0), grey) << c.date;
    EXPECT_EQ(colourAt(1), grey) << c.date;
    EXPECT_EQ(colourAt(c.hours * 60 - 2), grey) << c.date;
    EXPECT_NE(colourAt(c.hours * 60 - 1), grey) << c.date;
    EXPECT_TRUE(run.log.empty());
  }
}

}  // namespace
}  // namespace vorblin::monitor
