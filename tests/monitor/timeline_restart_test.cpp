// The day's timeline after restarts: clean stops and kills at random points
// of a segment, against the timeline vorblin-render makes of the same files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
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
  void run(std::int64_t startMs, double seconds, std::int64_t dieAfter = -1) { runTo(startMs, seconds, dieAfter); }

  // As run(); with `step` the process is killed (SIGKILL) the `occurrence`th
  // time the summaries reach that step. Returns the time of the batch being
  // fed when it died (-1: it did not die).
  std::int64_t runTo(std::int64_t startMs, double seconds, std::int64_t dieAfter, const char* step = nullptr,
                     int occurrence = 1) {
    int fds[2] = {-1, -1};
    if (step != nullptr && ::pipe(fds) != 0) return -1;
    std::int64_t feeding = startMs;
    if (step != nullptr)
      summary.crashPoint = [&, reached = 0](const char* at) mutable {
        if (std::string(at) != step || ++reached != occurrence) return;
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &feeding, sizeof feeding);
        ::raise(SIGKILL);
      };
    const auto body = [&] {
      DaySummaries sink(summary, [this](const std::string& l) { log.push_back(l); });
      Recorder r(
          recorder, [this](const std::string& l) { log.push_back(l); }, &sink);
      const std::uint64_t total = static_cast<std::uint64_t>(seconds * kRate);
      std::vector<Sample> batch(1000);
      for (std::uint64_t i = 0; i < total; i += batch.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), total - i));
        for (std::size_t j = 0; j < n; ++j) batch[j] = soundAt(startMs, i + j);
        const std::int64_t t = startMs + static_cast<std::int64_t>(i * 1000 / kRate);
        feeding = t;
        r.feed(batch.data(), n, t);
        r.tick(t);
        if (dieAfter >= 0 && static_cast<std::int64_t>(i + n) >= dieAfter) ::_exit(0);
      }
      r.finish(startMs + static_cast<std::int64_t>(seconds * 1000));
    };
    if (dieAfter < 0 && step == nullptr) {
      body();
      return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      body();
      ::_exit(step != nullptr ? 2 : 1);
    }
    summary.crashPoint = nullptr;
    int status = 0;
    ::waitpid(child, &status, 0);
    std::int64_t died = -1;
    if (step != nullptr) {
      ::close(fds[1]);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << " was not reached";
      if (::read(fds[0], &died, sizeof died) != sizeof died) died = -1;
      ::close(fds[0]);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const Recovery& rec : RecoverTemporaries(summary.out, "c7")) EXPECT_FALSE(rec.partial.empty()) << rec.error;
    return died;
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
  QStringList args = {
      "--timeline", QString::fromStdString(out), "--interval", "10", "--label", "c7", "--tz", "Europe/Prague",
      "--quiet"};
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

// Whether every line of a CSV file is whole: it ends with a newline and has
// as many cells as the header (no cell of the band files holds a comma).
void expectWholeCsv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty()) << path;
  EXPECT_EQ(text.back(), '\n') << path << " ends in a torn line";
  std::size_t cells = 0, lines = 0, from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    const std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    const std::size_t n = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
    if (lines++ == 0) {
      cells = n;
    } else {
      EXPECT_EQ(n, cells) << path << " line " << lines << ": " << line;
      EXPECT_NE(line.rfind("file,", 0), 0u) << path << ": a second header";
    }
    if (end == std::string::npos) break;
    from = end + 1;
  }
  EXPECT_GT(lines, 10u) << path;
}

// SIGKILL at the steps of a band row's append and of the timeline's rows and
// picture, then a clean start: the day's CSV has no torn line and the day's
// timeline is the one vorblin-render makes of the same segments.
TEST(MonitorTimelineRestarts, AKillInAnAppendOrARewriteLeavesTheDayWhole) {
  std::mt19937 random(20261218);
  for (const char* step : {"band-row", "band-row-written", "timeline-row", "timeline-row-written", "timeline-painting",
                           "timeline-painted"}) {
    SCOPED_TRACE(step);
    Station s;
    s.summary.timelineEveryMs = 2'000;  // the picture is rewritten as it goes
    const int occurrence = std::uniform_int_distribution<int>(2, 4)(random);
    s.run(kT0, 25);
    const std::int64_t died = s.runTo(kT0 + 30'000, 60, -1, step, occurrence);
    ASSERT_GE(died, kT0 + 30'000) << "killed at " << step << " #" << occurrence;
    s.run(kT0 + 100'000, 25);
    EXPECT_TRUE(s.log.empty()) << s.log.front();

    const LocalDays& days = s.summary.days;
    const std::int64_t day = days.dayOf(kT0);
    expectWholeCsv(s.path("bands-" + LocalDays::dateText(day) + ".csv"));
    const QImage mine(QString::fromStdString(s.path("timeline-" + LocalDays::dateText(day) + ".png")));
    ASSERT_FALSE(mine.isNull());
    const QImage theirs = renderTimeline(s.segments(), s.dir.filePath("render.png").toStdString());
    ASSERT_FALSE(theirs.isNull());
    const std::int64_t dayFirst = FloorDiv(days.startOf(day), kRowMs);
    // Only the row the kill came in is left out (and the one before, for
    // the encoder's last unwritten frame), as for a kill at a sample.
    const int compared =
        compareRows(mine, dayFirst, theirs, kT0 / kRowMs, (kT0 + 124'999) / kRowMs, {{died - 1000, died + 126}});
    EXPECT_GE(compared, 6);
  }
}

// A power cut can leave the end of a band row off the disk: the next start
// cuts the torn line off before its first row.
TEST(MonitorTimelineRestarts, ATornBandRowIsCutOffAtTheNextStart) {
  Station s;
  s.run(kT0, 12);
  const std::string csv = s.path("bands-" + s.summary.days.dateAt(kT0) + ".csv");
  std::ifstream in(csv, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  { std::ofstream(csv, std::ios::app | std::ios::binary) << "c7_2026-05-14T08-00-12Z.flac,c7,2026-05-1"; }
  s.run(kT0 + 20'000, 12);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_NE(s.log[0].find("a torn last row (41 bytes) was cut off"), std::string::npos) << s.log[0];
  expectWholeCsv(csv);
  std::ifstream again(csv, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after.compare(0, whole.size(), whole), 0);  // the rows before are kept as they were
  EXPECT_GT(after.size(), whole.size() + 10 * 40);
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
