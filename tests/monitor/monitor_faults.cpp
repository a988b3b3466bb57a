// The monitor under faults: a stalled writer, a full disk, a power cut in
// the start-up recovery, the day's CSV changed under it. Run once in CI
// (label "faults"): some mount a small tmpfs (as root) or kill children.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "monitor/day_summaries.h"
#include "monitor/feed.h"
#include "monitor/monitor_run.h"
#include "monitor/recorder.h"
#include "monitor/segment_file.h"
#include "monitor_test_util.h"

namespace vorblin::monitor {
namespace {

using test_support::decode;
using test_support::listFolder;
using test_support::patternSample;

constexpr std::int64_t kT0 = 1797382800000;  // 2026-12-16T01:00:00Z
constexpr std::uint32_t kRate = 8000;

struct SafeLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  Recorder::Log logger() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  int count(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

// A small tmpfs of its own, unmounted at the end; skips where none can be
// mounted (not root).
struct SmallDisk {
  QTemporaryDir dir;
  std::string path;
  bool mounted = false;
  explicit SmallDisk(const char* size) : path(dir.path().toStdString()) {
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  bool resize(const char* size) {
    return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// Feeds pattern samples [from, to) in batches of one block, each stamped by
// its sample count from `startMs`.
void feedPattern(Recorder& r, std::uint64_t from, std::uint64_t to, std::int64_t startMs) {
  std::vector<Sample> batch(512);
  for (std::uint64_t i = from; i < to; i += batch.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), to - i));
    for (std::size_t j = 0; j < n; ++j) batch[j] = patternSample(i + j);
    r.feed(batch.data(), n, startMs + static_cast<std::int64_t>((i - from) * 1000 / kRate));
  }
}

// --- A writer that stalls ------------------------------------------------------

// Records where each segment starts, and holds the writer at its first block
// until told to go on: a disk that takes a long time for one sync.
class StallingSink : public AnalysisSink {
 public:
  void segmentStarted(const std::string& fileName, std::int64_t utcMs) override {
    std::lock_guard lock(mutex_);
    starts.emplace_back(fileName, utcMs);
  }
  void block(const MagnitudeArray&) override {
    std::unique_lock lock(mutex_);
    stalled_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void segmentEnded() override {}
  void tick(std::int64_t) override {}
  void finish(std::int64_t) override {}

  void waitUntilStalled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, std::int64_t>> starts;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false, released_ = false;
};

// The writer is held for 6 s while the ring holds 2 s, with a new segment
// every second: the segments it writes from the ring afterwards are named by
// the time their first sample was taken, the break lies where samples were
// dropped, and the file after it is named by its first sample's time; the
// pattern's phase confirms each file's place.
TEST(MonitorFaults, AStalledWriterKeepsTrueTimes) {
  QTemporaryDir dir;
  SafeLog log;
  RecorderSettings settings;
  settings.out = dir.path().toStdString();
  settings.colony = "c7";
  settings.rate = kRate;
  settings.segmentMs = 1000;
  StallingSink sink;
  CaptureFeed feed(2 * kRate);
  std::atomic<std::int64_t> clock{kT0};
  std::uint64_t pushed = 0;
  const auto pushBlocks = [&](std::uint64_t samples) {
    std::vector<Sample> block(512);
    for (std::uint64_t end = pushed + samples; pushed < end; pushed += block.size()) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = patternSample(pushed + j);
      // The clock runs with the sound: a block's time after it arrives.
      clock = kT0 + static_cast<std::int64_t>((pushed + block.size()) * 1000 / kRate);
      feed.push(block.data(), block.size());
    }
  };
  {
    Recorder recorder(settings, log.logger(), &sink);
    WriterThread writer(
        feed, recorder, kRate, [&] { return clock.load(); }, log.logger());
    pushBlocks(512);  // the first block: the writer keeps up with it, then stalls in it
    sink.waitUntilStalled();
    pushBlocks(6 * kRate);
    sink.release();
    // Then the sound goes on while the writer catches up, never faster than
    // the ring empties: the only loss is the stall's, however slow the
    // machine.
    for (int i = 0; i < 40; ++i) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (feed.pending() > kRate && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pushBlocks(1024);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.stopAndDrain();
  }
  const std::uint64_t lost = feed.lostTotal();
  ASSERT_GT(lost, 3 * kRate) << log.text();
  ASSERT_GE(sink.starts.size(), 5u) << log.text();
  const std::string day = settings.out + "/c7/2026-12-16/";
  std::uint64_t at = 0, total = 0;
  bool breakSeen = false;
  for (const auto& [name, startMs] : sink.starts) {
    SCOPED_TRACE(name);
    const auto samples = decode(day + name);
    ASSERT_FALSE(samples.empty());
    if (samples[0] != patternSample(at)) {
      // Only one place may not follow on: where the samples were dropped.
      ASSERT_FALSE(breakSeen);
      breakSeen = true;
      at += lost;
    }
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], patternSample(at + i)) << i;
    const std::int64_t expectedMs = kT0 + static_cast<std::int64_t>(at * 1000 / kRate);
    EXPECT_NEAR(static_cast<double>(startMs), static_cast<double>(expectedMs), 2.0)
        << "placed " << (startMs - expectedMs) << " ms off";
    EXPECT_EQ(name.substr(0, 23), "c7_" + UtcStamp(expectedMs).substr(0, 20));
    at += samples.size();
    total += samples.size();
  }
  EXPECT_TRUE(breakSeen);
  EXPECT_EQ(total + lost, pushed);
}

// --- A full disk -----------------------------------------------------------------

// What a "kept X s as PATH" line says, against what PATH decodes to.
void expectKeptLinesTrue(const std::string& log) {
  const std::regex kept("kept ([0-9.]+) s as ([^;\\n]+)");
  for (std::sregex_iterator it(log.begin(), log.end(), kept), end; it != end; ++it) {
    const std::string path = (*it)[2];
    const auto samples = decode(path);
    char said[32];
    std::snprintf(said, sizeof said, "%.3f", static_cast<double>(samples.size()) / kRate);
    EXPECT_EQ((*it)[1].str(), said) << path;
    EXPECT_FALSE(samples.empty()) << path;
  }
}

// Retries on a disk that stays full for five minutes leave no file and no
// line; the line when writing works again says how long it was full and how
// much was not recorded; what a kept partial is said to hold, it holds.
TEST(MonitorFaults, RetriesOnAFullDiskLeaveNothingAndWritingAgainIsOneLine) {
  SmallDisk disk("96k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  SafeLog log;
  RecorderSettings settings;
  settings.out = disk.path;
  settings.colony = "c7";
  settings.rate = kRate;
  settings.segmentMs = 1000;
  const std::string day = disk.path + "/c7/2026-12-16";
  {
    Recorder r(settings, log.logger());
    // Pattern samples hardly compress: about 16 KB a second.
    feedPattern(r, 0, 20 * kRate, kT0);
    ASSERT_EQ(log.count("cannot write"), 1) << log.text();
    const auto full = listFolder(day, true);
    // Five more minutes on the still-full disk: five retries.
    feedPattern(r, 20 * kRate, 320 * kRate, kT0 + 20000);
    EXPECT_EQ(listFolder(day, true), full) << log.text();
    EXPECT_EQ(log.count("cannot write"), 1) << log.text();
    EXPECT_EQ(log.count("writing again"), 0) << log.text();
    for (const auto& name : full) {
      struct stat st {};
      ASSERT_EQ(::stat((day + "/" + name).c_str(), &st), 0);
      EXPECT_GT(st.st_size, 0) << name;
      EXPECT_FALSE(IsTemporaryName(name)) << name;
    }
    ASSERT_TRUE(disk.resize("4m"));
    feedPattern(r, 320 * kRate, 385 * kRate, kT0 + 320000);
    r.finish(kT0 + 385000);
  }
  const std::string text = log.text();
  ASSERT_EQ(log.count("writing again"), 1) << text;
  // Full from the failure (within the first 20 s) to a retry a whole number
  // of minutes later; what was not recorded is that time.
  const std::regex again("writing again after ([0-9.]+) s \\(([0-9.]+) s not recorded\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, again)) << text;
  const double fullFor = std::stod(m[1]), notRecorded = std::stod(m[2]);
  EXPECT_GE(fullFor, 300.0);
  EXPECT_LE(fullFor, 385.0);
  EXPECT_NEAR(notRecorded, fullFor, 1.0);
  expectKeptLinesTrue(text);
}

// The timeline on a full disk: a line in the log, the earlier picture kept
// whole (never an empty file), and the next write after space came back is
// a whole picture again.
TEST(MonitorFaults, ATimelineThatCannotBeWrittenKeepsTheEarlierOneAndSaysSo) {
  SmallDisk disk("200k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  SafeLog log;
  SummarySettings summary;
  summary.out = disk.path;
  summary.colony = "c7";
  summary.rate = kRate;
  summary.bands = {{"total", 50, 2000}};
  summary.intervalBlocks = 16;
  const std::string picture = disk.path + "/c7/timeline-2026-12-16.png";
  ASSERT_TRUE(MakeFolders(disk.path + "/c7"));
  MagnitudeArray magnitudes{};
  magnitudes.fill(100.0f);
  const auto recordAndFinish = [&](std::int64_t startMs) {
    DaySummaries sink(summary, log.logger());
    sink.segmentStarted("c7_x.flac", startMs);
    for (int i = 0; i < 200; ++i) sink.block(magnitudes);
    sink.segmentEnded();
    sink.finish(startMs + 20000);
  };
  recordAndFinish(kT0);
  std::ifstream first(picture, std::ios::binary);
  const std::string earlier((std::istreambuf_iterator<char>(first)), {});
  ASSERT_GT(earlier.size(), 100u) << log.text();

  // Fill the disk, then write the day's picture again.
  {
    std::ofstream filler(disk.path + "/filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 100 && filler; ++i) filler << chunk;
  }
  recordAndFinish(kT0 + 3600000);
  EXPECT_EQ(log.count("cannot write the timeline"), 1) << log.text();
  std::ifstream kept(picture, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), earlier);
  EXPECT_EQ(listFolder(disk.path + "/c7", true),
            (std::vector<std::string>{"bands-2026-12-16.csv", "timeline-2026-12-16.png", "timeline-2026-12-16.rows"}));

  ::unlink((disk.path + "/filler").c_str());
  recordAndFinish(kT0 + 7200000);
  std::ifstream again(picture, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(again)), {});
  EXPECT_NE(now, earlier);
  EXPECT_EQ(now.substr(1, 3), "PNG");
}

// The disk fills up just as a segment is completed (a file size limit
// stands in for it): the encoder's last frames are lost, but what reached
// the disk is kept as a partial file holding what the message says.
TEST(MonitorFaults, ASegmentThatCannotBeClosedKeepsWhatReachedTheDisk) {
  QTemporaryDir dir;
  const std::string day = dir.path().toStdString() + "/c7/2026-12-16";
  SegmentFile file;
  ASSERT_TRUE(file.open(day + "/c7_2026-12-16T01-00-00Z.flac", kRate));
  std::vector<Sample> data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = patternSample(i);
  ASSERT_TRUE(file.write(data.data(), data.size()));
  struct stat st {};
  ASSERT_EQ(::stat(file.temporaryPath().c_str(), &st), 0);
  ASSERT_GT(st.st_size, 0);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(st.st_size);
  setrlimit(RLIMIT_FSIZE, &small);
  const std::string done = file.complete();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(done.empty());
  const std::string partial = day + "/c7_2026-12-16T01-00-00Z.partial.flac";
  EXPECT_EQ(listFolder(day, true), std::vector<std::string>{"c7_2026-12-16T01-00-00Z.partial.flac"}) << file.error();
  const auto kept = decode(partial);
  EXPECT_GT(kept.size(), 8000u);
  EXPECT_LT(kept.size(), data.size());
  EXPECT_NE(file.error().find("kept " + std::to_string(kept.size()) + " samples as " + partial), std::string::npos)
      << file.error();
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], patternSample(i));
}

// --- A power cut during the start-up recovery -------------------------------------

// Leaves a segment's temporary as a power cut would: written, never closed.
void writeAndDie(const std::string& finalPath, std::size_t samples) {
  const pid_t child = ::fork();
  if (child == 0) {
    SegmentFile file;
    if (!file.open(finalPath, kRate)) ::_exit(3);
    std::vector<Sample> data(samples);
    for (std::size_t i = 0; i < samples; ++i) data[i] = patternSample(i);
    file.write(data.data(), data.size());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// SIGKILL at each step of the recovery, then a start that completes it:
// every sample the leftover held is in exactly one file, once.
TEST(MonitorFaults, ARecoveryCutShortAtAnyStepLeavesEachSampleInOneFile) {
  for (const char* point : {"copied", "named"}) {
    SCOPED_TRACE(point);
    QTemporaryDir dir;
    const std::string out = dir.path().toStdString();
    const std::string segment = SegmentPath(out, "c7", kT0);
    writeAndDie(segment, 40000);
    const std::string day = out + "/c7/2026-12-16";
    const pid_t child = ::fork();
    if (child == 0) {
      RecoverTemporaries(out, "c7", [point](const char* at) {
        if (std::string(at) == point) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the crash point was not reached";

    const auto results = RecoverTemporaries(out, "c7");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].error.empty()) << results[0].error;
    EXPECT_EQ(results[0].partial, day + "/c7_2026-12-16T01-00-00Z.partial.flac");
    EXPECT_EQ(listFolder(day, true), std::vector<std::string>{"c7_2026-12-16T01-00-00Z.partial.flac"});
    const auto samples = decode(results[0].partial);
    EXPECT_GT(samples.size(), 30000u);
    EXPECT_EQ(samples.size(), results[0].samples);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], patternSample(i));
    EXPECT_TRUE(RecoverTemporaries(out, "c7").empty());
  }
}

// A partial of another recording that shares the name (a disk-full partial,
// then a crash in the same second) is never taken for this one's copy.
TEST(MonitorFaults, ARecoveryNeverTakesAnotherRecordingForItsCopy) {
  QTemporaryDir dir;
  const std::string out = dir.path().toStdString();
  const std::string day = out + "/c7/2026-12-16";
  ASSERT_TRUE(MakeFolders(day));
  {
    SegmentFile other;
    ASSERT_TRUE(other.open(day + "/c7_2026-12-16T01-00-00Z.partial.flac", kRate));
    std::vector<Sample> silence(8000, 0);
    ASSERT_TRUE(other.write(silence.data(), silence.size()));
    ASSERT_FALSE(other.complete().empty());
  }
  writeAndDie(SegmentPath(out, "c7", kT0), 40000);
  const auto results = RecoverTemporaries(out, "c7");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].partial, day + "/c7_2026-12-16T01-00-00Z.partial-2.flac");
  EXPECT_EQ(decode(day + "/c7_2026-12-16T01-00-00Z.partial.flac").size(), 8000u);
  EXPECT_EQ(listFolder(day, true), (std::vector<std::string>{"c7_2026-12-16T01-00-00Z.partial-2.flac",
                                                             "c7_2026-12-16T01-00-00Z.partial.flac"}));
}

// --- The day's CSV -----------------------------------------------------------------

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct BandsRun {
  QTemporaryDir dir;
  SafeLog log;
  SummarySettings summary;
  BandsRun() {
    summary.out = dir.path().toStdString();
    summary.colony = "c7";
    summary.rate = kRate;
    summary.bands = {{"hum", 190, 300}, {"total", 50, 2000}};
    summary.intervalBlocks = 16;
    MakeFolders(summary.out + "/c7");
  }
  // `rows` rows from `startMs`; `between` runs after each row.
  void record(std::int64_t startMs, int rows, const std::function<void(int)>& between = {}) {
    DaySummaries sink(summary, log.logger());
    MagnitudeArray magnitudes{};
    magnitudes.fill(50.0f);
    sink.segmentStarted("c7_" + UtcStamp(startMs) + ".flac", startMs);
    for (int r = 0; r < rows; ++r) {
      for (int b = 0; b < 16; ++b) sink.block(magnitudes);
      if (between) between(r);
    }
    sink.segmentEnded();
    sink.finish(startMs + rows * 1024);
  }
  std::string path(const std::string& name) const { return summary.out + "/c7/" + name; }
};

// A restart with other bands: the day's file stays one table, the rest of
// the day goes to bands-DATE-2.csv with its own header, and a further
// restart with the same bands goes on there.
TEST(MonitorFaults, OtherBandsAfterARestartGoToTheDaysNextFile) {
  BandsRun run;
  run.record(kT0, 3);
  run.summary.bands = {{"hum", 190, 300}};
  run.record(kT0 + 60000, 2);
  run.record(kT0 + 120000, 2);
  const auto first = lines(run.path("bands-2026-12-16.csv"));
  const auto second = lines(run.path("bands-2026-12-16-2.csv"));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], "file,colony,utc,time_s,blocks,hum,total");
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0], "file,colony,utc,time_s,blocks,hum");
  for (std::size_t i = 1; i < second.size(); ++i)
    EXPECT_EQ(std::count(second[i].begin(), second[i].end(), ','), 5) << second[i];
  EXPECT_GE(run.log.count("bands-2026-12-16-2.csv"), 1) << run.log.text();
}

// The file deleted, or moved away, while the monitor writes it: noticed at
// the next row, logged, and started afresh with its header.
TEST(MonitorFaults, ADeletedOrMovedDaysFileIsStartedAfresh) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move);
    BandsRun run;
    const std::string path = run.path("bands-2026-12-16.csv");
    run.record(kT0, 6, [&](int row) {
      if (row != 2) return;
      if (move) ASSERT_EQ(::rename(path.c_str(), run.path("old.csv").c_str()), 0);
      else ASSERT_EQ(::unlink(path.c_str()), 0);
    });
    const auto rows = lines(path);
    ASSERT_EQ(rows.size(), 4u) << run.log.text();  // header and rows 4 to 6
    EXPECT_EQ(rows[0], "file,colony,utc,time_s,blocks,hum,total");
    EXPECT_EQ(rows[1].rfind("c7_2026-12-16T01-00-00Z.flac,c7,2026-12-16T01:00:03.072Z,", 0), 0u) << rows[1];
    EXPECT_EQ(run.log.count("started afresh"), 1) << run.log.text();
    if (move) {
      EXPECT_EQ(lines(run.path("old.csv")).size(), 4u);
    }
  }
}

}  // namespace
}  // namespace vorblin::monitor
