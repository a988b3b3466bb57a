// The day's timeline after restarts: clean stops and kills at random points
// of a segment, against the timeline vorblin-render makes of the same files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <fstream>
#include <random>

#include "monitor/day_summaries.h"
#include "monitor/recorder.h"
#include "monitor/timeline_rows_file.h"
#include "monitor_test_util.h"
#include "summary/start_time.h"

namespace vorblin::monitor {
namespace {

using test_support::listFolder;

constexpr std::uint32_t kRate = 8000;
constexpr std::int64_t kRowMs = 10'000;
// 2026-05-14T08:00:00Z, on a row boundary.
constexpr std::int64_t kT0 = 1778745600000;

// A tone whose pitch steps every second, as a function of the time, so that
// the rows of different runs differ.
Sample soundAt(std::int64_t utcMs, std::uint64_t i) {
  const double t = static_cast<double>(utcMs) / 1000.0 + static_cast<double>(i) / kRate;
  const double hz = 150 + 40 * std::fmod(std::floor(t), 12.0);
  return static_cast<Sample>(std::lrint(6000 * std::sin(2 * 3.141592653589793 * hz * t)));
}

struct Station {
  QTemporaryDir dir;
  SummarySettings summary;
  RecorderSettings recorder;
  std::vector<std::string> log;

  Station() {
    summary.out = recorder.out = dir.path().toStdString();
    summary.colony = recorder.colony = "c7";
    summary.rate = recorder.rate = kRate;
    summary.bands = DefaultBands();
    summary.intervalBlocks = IntervalBlocks(1.0, kRate);
    summary.timelineRowMicros = kRowMs * 1000;
    summary.timelineEveryMs = 3'600'000;
    summary.days = recorder.days = LocalDays(ParseTimeZone("Europe/Prague"));
    recorder.segmentMs = 15'000;
  }

  // Records from `startMs` for `seconds`; with `dieAfter` the process ends
  // without any clean-up once that many samples are fed (as SIGKILL would),
  // in a child so that the test goes on.
  void run(std::int64_t startMs, double seconds, std::int64_t dieAfter = -1) {
    const auto body = [&] {
      DaySummaries sink(summary, [this](const std::string& l) { log.push_back(l); });
      Recorder r(recorder, [this](const std::string& l) { log.push_back(l); }, &sink);
      const std::uint64_t total = static_cast<std::uint64_t>(seconds * kRate);
      std::vector<Sample> batch(1000);
      for (std::uint64_t i = 0; i < total; i += batch.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), total - i));
        for (std::size_t j = 0; j < n; ++j) batch[j] = soundAt(startMs, i + j);
        const std::int64_t t = startMs + static_cast<std::int64_t>(i * 1000 / kRate);
        r.feed(batch.data(), n, t);
        r.tick(t);
        if (dieAfter >= 0 && static_cast<std::int64_t>(i + n) >= dieAfter) ::_exit(0);
      }
      r.finish(startMs + static_cast<std::int64_t>(seconds * 1000));
    };
    if (dieAfter < 0) return body();
    const pid_t child = ::fork();
    if (child == 0) {
      body();
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const Recovery& rec : RecoverTemporaries(summary.out, "c7")) ASSERT_FALSE(rec.partial.empty()) << rec.error;
  }

  std::string path(const std::string& name) const { return summary.out + "/c7/" + name; }
  std::vector<std::string> segments() const {
    std::vector<std::string> files;
    for (const auto& day : listFolder(path("")))
      if (day.find('.') == std::string::npos)
        for (const auto& name : listFolder(path(day))) files.push_back(path(day) + "/" + name);
    return files;
  }
};

// Renders the files' timeline with the monitor's settings.
QImage renderTimeline(const std::vector<std::string>& files, const std::string& out) {
  QStringList args = {"--timeline", QString::fromStdString(out), "--interval", "10", "--label", "c7",
                      "--tz",       "Europe/Prague",              "--quiet"};
  for (const auto& f : files) args << QString::fromStdString(f);
  QProcess p;
  p.start(VORBLIN_RENDER_EXE, args);
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    ADD_FAILURE() << "vorblin-render: " << p.readAllStandardError().toStdString();
    return {};
  }
  return QImage(QString::fromStdString(out));
}

// Compares the rows of the monitor's day picture with the renderer's,
// matched by clock time, from `firstRow` to `lastRow`; rows touching one of
// the `skip` spans [from, to) (what a kill left unfinished) are left out.
// Returns the rows compared.
int compareRows(const QImage& day, std::int64_t dayFirstRow, const QImage& rendered, std::int64_t renderedFirstRow,
                std::int64_t lastRow, const std::vector<std::pair<std::int64_t, std::int64_t>>& skip) {
  const TimelineLayout layout = TimelineLayoutFor(0, 0);
  int compared = 0;
  for (std::int64_t row = renderedFirstRow; row <= lastRow; ++row) {
    const std::int64_t rowStart = row * kRowMs;
    bool left = false;
    for (const auto& [from, to] : skip) left = left || (rowStart < to && rowStart + kRowMs > from);
    if (left) continue;
    const int yDay = layout.headerHeight + static_cast<int>(row - dayFirstRow);
    const int yRendered = layout.headerHeight + static_cast<int>(row - renderedFirstRow);
    for (int x = layout.marginWidth; x < layout.width(); ++x)
      if (day.pixel(x, yDay) != rendered.pixel(x, yRendered)) {
        ADD_FAILURE() << "row at " << FormatUtc(rowStart * 1000) << " differs at column " << x;
        return compared;
      }
    ++compared;
  }
  return compared;
}

TEST(MonitorTimelineRestarts, TheDayKeepsEveryFinishedRowAcrossStopsAndKills) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 3; ++round) {
    Station s;
    // A clean run, a run killed at a random sample, a clean run again, a
    // second kill, a last clean run; gaps between them.
    std::uniform_int_distribution<std::int64_t> killAt(kRate, 38 * kRate);
    const std::int64_t kill1 = killAt(random), kill2 = killAt(random);
    s.run(kT0, 35);
    s.run(kT0 + 40'000, 40, kill1);
    s.run(kT0 + 90'000, 20);
    s.run(kT0 + 120'000, 40, kill2);
    s.run(kT0 + 170'000, 25);
    EXPECT_TRUE(s.log.empty()) << s.log.front();

    const LocalDays& days = s.summary.days;
    const std::int64_t day = days.dayOf(kT0);
    const QImage mine(QString::fromStdString(s.path("timeline-" + LocalDays::dateText(day) + ".png")));
    ASSERT_FALSE(mine.isNull());
    const QImage theirs = renderTimeline(s.segments(), s.dir.filePath("render.png").toStdString());
    ASSERT_FALSE(theirs.isNull());
    const std::int64_t dayFirst = FloorDiv(days.startOf(day), kRowMs);
    // From local midnight (10:00 in Prague is 36 rows an hour after it) to
    // the last run's end.
    ASSERT_EQ(mine.height(), TimelineLayoutFor(dayFirst, (kT0 + 195'000) / kRowMs).height());
    // Only the row in which each kill came is left out (and the one before,
    // for the encoder's last unwritten frame).
    const std::int64_t cut1 = kT0 + 40'000 + kill1 * 1000 / kRate, cut2 = kT0 + 120'000 + kill2 * 1000 / kRate;
    const int compared = compareRows(mine, dayFirst, theirs, kT0 / kRowMs, (kT0 + 194'999) / kRowMs,
                                     {{cut1 - 1000, cut1 + 1}, {cut2 - 1000, cut2 + 1}});
    // 20 rows from 08:00:00 to 08:03:15, at most two left out for each kill.
    EXPECT_GE(compared, 16) << "round " << round;
  }
}

TEST(MonitorTimelineRestarts, ATornRecordIsCutOffAndTheRestKept) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("timeline-2026-05-14.rows").toStdString();
  TimelineRows::RowSums sums{};
  sums[3] = 1.5;
  ASSERT_EQ(AppendTimelineRow(path, 60'000'000, 100, sums, 86), "");
  ASSERT_EQ(AppendTimelineRow(path, 30'000'000, 200, sums, 86), "");  // another row length
  ASSERT_EQ(AppendTimelineRow(path, 60'000'000, 100, sums, 10), "");
  // Half a record, as a power cut in the middle of a write leaves it.
  {
    std::ofstream torn(path, std::ios::app | std::ios::binary);
    torn << std::string(kTimelineRecordBytes / 2, 'x');
  }
  TimelineRows rows(60'000'000);
  const TimelineRowsRead read = ReadTimelineRows(path, rows);
  EXPECT_EQ(read.records, 2);
  EXPECT_EQ(read.skipped, 1);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(rows.rowBlocks(100), 96);
  TimelineRows::RowSums back{};
  std::int64_t blocks = 0;
  ASSERT_TRUE(rows.rowSums(100, back, blocks));
  EXPECT_EQ(back[3], 3.0);
  // The torn tail is gone, so the next record is whole.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<std::size_t>(in.tellg()), 3 * kTimelineRecordBytes);
  // A damaged record is left out, not the file.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x7f');
  }
  TimelineRows again(60'000'000);
  const TimelineRowsRead second = ReadTimelineRows(path, again);
  EXPECT_EQ(second.records, 1);
  EXPECT_EQ(second.skipped, 2);
  EXPECT_EQ(again.rowBlocks(100), 10);
}

}  // namespace
}  // namespace vorblin::monitor
