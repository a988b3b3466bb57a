#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "monitor/event_log.h"
#include "monitor/feed.h"
#include "monitor/flac_tags.h"
#include "monitor/monitor_run.h"
#include "monitor/recorder.h"
#include "monitor/segment_file.h"
#include "monitor/status_file.h"
#include "monitor_test_util.h"
#include "vorblin_version.h"

namespace vorblin::monitor {
namespace {

using test_support::decode;
using test_support::listFolder;
using test_support::patternSample;

// 2026-12-16T01:00:00Z
constexpr std::int64_t kT0 = 1797382800000;

struct Fixture {
  QTemporaryDir dir;
  std::vector<std::string> log;
  RecorderSettings settings;

  Fixture() {
    settings.out = dir.path().toStdString();
    settings.colony = "c7";
    settings.rate = 8000;
    settings.segmentMs = 1000;
  }
  Recorder::Log logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  std::string day() const { return settings.out + "/c7/2026-12-16"; }
  std::string logText() const {
    std::string all;
    for (const auto& l : log) all += l + "\n";
    return all;
  }
};

// Feeds pattern samples [from, to) in batches of awkward sizes, each batch
// stamped with the time its first sample was taken, as the writer does.
void feedPattern(Recorder& r, std::uint64_t from, std::uint64_t to, std::int64_t startMs, std::uint32_t rate,
                 std::int64_t clockShiftAt = -1, std::int64_t clockShiftMs = 0) {
  static const std::size_t sizes[] = {333, 1, 4097, 512, 2999, 7};
  std::vector<Sample> batch;
  std::size_t k = 0;
  for (std::uint64_t i = from; i < to;) {
    const std::size_t n = std::min<std::uint64_t>(sizes[k++ % 6], to - i);
    batch.resize(n);
    for (std::size_t j = 0; j < n; ++j) batch[j] = patternSample(i + j);
    std::int64_t t = startMs + static_cast<std::int64_t>((i - from) * 1000 / rate);
    if (clockShiftAt >= 0 && i >= static_cast<std::uint64_t>(clockShiftAt)) t += clockShiftMs;
    r.feed(batch.data(), n, t);
    i += n;
  }
}

// The file holds exactly `length` samples of the pattern from `from` on (or,
// with `slack`, from a start within `slack` samples of it: window starts are
// found by the clock, to the millisecond).
void expectPattern(const std::string& path, std::uint64_t from, std::size_t length, std::uint64_t slack = 0) {
  bool ok = false;
  const auto samples = decode(path, &ok);
  ASSERT_TRUE(ok) << path;
  ASSERT_EQ(samples.size(), length) << path;
  for (std::uint64_t start = from - slack; start <= from + slack; ++start)
    if (samples[0] == patternSample(start) && samples[1] == patternSample(start + 1)) from = start;
  for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(samples[i], patternSample(from + i)) << path << " sample " << i;
}

TEST(MonitorRecorder, SegmentsAreContiguousAndNamedByTheirFirstSample) {
  Fixture f;
  {
    Recorder r(f.settings, f.logger());
    feedPattern(r, 0, 29600, kT0 + 250, 8000);  // 3.7 s
    r.finish(kT0 + 4000);
    EXPECT_EQ(r.segmentsCompleted(), 4u);
  }
  const auto names = listFolder(f.day(), /*hidden=*/true);
  ASSERT_EQ(names, (std::vector<std::string>{"c7_2026-12-16T01-00-00Z.flac", "c7_2026-12-16T01-00-01Z.flac",
                                             "c7_2026-12-16T01-00-02Z.flac", "c7_2026-12-16T01-00-03Z.flac"}));
  // The concatenation is exactly what came in: no sample lost or doubled.
  for (int s = 0; s < 4; ++s) expectPattern(f.day() + "/" + names[s], s * 8000, s < 3 ? 8000 : 5600);
  EXPECT_TRUE(f.log.empty()) << f.logText();
}

TEST(MonitorRecorder, ClockJumpsChangeNamesButNeverLengths) {
  Fixture f;
  {
    Recorder r(f.settings, f.logger());
    // The clock is set back by an hour in the middle of the first segment.
    feedPattern(r, 0, 16000, kT0 + 500, 8000, /*clockShiftAt=*/4000, -3600000);
    r.finish(kT0);
  }
  const auto names = listFolder(f.day());
  ASSERT_EQ(names, (std::vector<std::string>{"c7_2026-12-16T00-00-01Z.flac", "c7_2026-12-16T01-00-00Z.flac"}));
  expectPattern(f.day() + "/" + names[1], 0, 8000);
  expectPattern(f.day() + "/" + names[0], 8000, 8000);
}

TEST(MonitorRecorder, InterruptionSplitsTheRecording) {
  Fixture f;
  {
    Recorder r(f.settings, f.logger());
    feedPattern(r, 0, 1500, kT0, 8000);
    r.interrupt();
    feedPattern(r, 1500, 2500, kT0 + 7000, 8000);
    r.finish(kT0 + 9000);
  }
  const auto names = listFolder(f.day());
  ASSERT_EQ(names, (std::vector<std::string>{"c7_2026-12-16T01-00-00Z.flac", "c7_2026-12-16T01-00-07Z.flac"}));
  expectPattern(f.day() + "/" + names[0], 0, 1500);
  expectPattern(f.day() + "/" + names[1], 1500, 1000);
}

TEST(MonitorRecorder, EveryForRecordsOnlyTheWindows) {
  Fixture f;
  f.settings.everyMs = 10000;
  f.settings.forMs = 2000;
  {
    Recorder r(f.settings, f.logger());
    // From 01:00:01 to 01:00:23: the rest of the 01:00:00 window, then the
    // windows at :10 and :20.
    feedPattern(r, 0, 22 * 8000, kT0 + 1000, 8000);
    r.finish(kT0 + 23000);
  }
  const auto names = listFolder(f.day());
  ASSERT_EQ(names, (std::vector<std::string>{"c7_2026-12-16T01-00-01Z.flac", "c7_2026-12-16T01-00-10Z.flac",
                                             "c7_2026-12-16T01-00-20Z.flac"}));
  expectPattern(f.day() + "/" + names[0], 0, 8000);
  expectPattern(f.day() + "/" + names[1], 9 * 8000, 16000, 8);
  expectPattern(f.day() + "/" + names[2], 19 * 8000, 16000, 8);
}

// The rows after the event column of an event log.
std::vector<std::string> eventRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) rows.push_back(line.substr(line.find(',') + 1));
  return rows;
}

TEST(MonitorRecorder, EventsAndStatusFollowTheRecording) {
  Fixture f;
  std::atomic<std::int64_t> now{kT0};
  const auto clock = [&now] { return now.load(); };
  const std::string folder = f.settings.out + "/c7";
  ASSERT_TRUE(MakeFolders(folder));
  EventLog events(folder, LocalDays(), clock, f.logger());
  StatusFile status(folder, StatusFile::Fixed{}, LocalDays(), clock, f.logger(), &events);
  f.settings.events = &events;
  f.settings.status = &status;
  {
    Recorder r(f.settings, f.logger());
    feedPattern(r, 0, 8000, kT0, 8000);
    r.interrupt(100, false);  // samples lost
    // The 100 lost samples took their time: 12.5 ms.
    feedPattern(r, 8000, 12000, kT0 + 1013, 8000);
    EXPECT_NE(status.json().find("\"segment\": \"2026-12-16/c7_2026-12-16T01-00-01Z.flac\""), std::string::npos)
        << status.json();
    r.interrupt(0, true);  // the device went away; its last sample ended at 01:00:01.5125
    EXPECT_NE(status.json().find("\"segment\": null"), std::string::npos) << status.json();
    feedPattern(r, 12000, 13000, kT0 + 3000, 8000);
    r.finish(kT0 + 4000);
  }
  EXPECT_EQ(eventRows(folder + "/events-2026-12-16.csv"),
            (std::vector<std::string>{"samples-lost,lost_samples=100", "device-back,gap_samples=11900"}));
  const std::string json = status.json();
  EXPECT_NE(json.find("\"samples_today\": 13000,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"samples_lost_today\": 100,"), std::string::npos) << json;

  // Waiting for the next window is an event and a state of its own, once
  // per wait.
  f.settings.everyMs = 10000;
  f.settings.forMs = 2000;
  {
    Recorder r(f.settings, f.logger());
    feedPattern(r, 0, 4 * 8000, kT0 + 3000, 8000);
    EXPECT_NE(status.json().find("\"state\": \"waiting\""), std::string::npos) << status.json();
    feedPattern(r, 4 * 8000, 8 * 8000, kT0 + 7000, 8000);
    EXPECT_NE(status.json().find("\"state\": \"recording\""), std::string::npos) << status.json();
    r.finish(kT0 + 11000);
  }
  const auto rows = eventRows(folder + "/events-2026-12-16.csv");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], "waiting,until=2026-12-16T01:00:10.000Z");
  EXPECT_NE(f.logText().find("waiting until 2026-12-16T01:00:10Z for the next recording window"), std::string::npos)
      << f.logText();
}

// What metaflac (Debian's flac) reads from a file's comments.
std::string metaflacTags(const std::string& path) {
  QProcess p;
  p.start("metaflac", {"--export-tags-to=-", QString::fromStdString(path)});
  if (!p.waitForFinished(10000)) return "metaflac did not run";
  return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
}

// The bytes of a file after its metadata blocks: the audio frames.
std::string framesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 4;
  for (;;) {
    if (pos + 4 > all.size()) return {};
    const auto* h = reinterpret_cast<const unsigned char*>(all.data() + pos);
    const std::size_t length = std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
    pos += 4 + length;
    if (h[0] & 0x80) return all.substr(pos);
  }
}

TEST(MonitorRecorder, SegmentsDescribeThemselvesInTheirTags) {
  Fixture f;
  f.settings.device = "USB mic ž";
  {
    Recorder r(f.settings, f.logger());
    feedPattern(r, 0, 12000, kT0 + 123, 8000);
    r.finish(kT0 + 2000);
  }
  const auto names = listFolder(f.day());
  ASSERT_EQ(names.size(), 2u);
  const std::string expected =
      "VORBLIN_COLONY=c7\nVORBLIN_START=2026-12-16T01:00:00.123Z\nVORBLIN_RATE=8000\n"
      "VORBLIN_DEVICE=USB mic ž\nENCODER=vorblin-monitor " VORBLIN_VERSION "\n";
  EXPECT_EQ(metaflacTags(f.day() + "/" + names[0]), expected);
  // Its start by the batch it began in, to the millisecond the clock gave.
  EXPECT_NE(metaflacTags(f.day() + "/" + names[1]).find("VORBLIN_START=2026-12-16T01:00:01.12"), std::string::npos);
  // The tags change nothing else: the same samples give the same frames as
  // an untagged file, and the file decodes to them.
  expectPattern(f.day() + "/" + names[0], 0, 8000);
  const std::string plain = f.settings.out + "/plain.flac";
  {
    SegmentFile file;
    ASSERT_TRUE(file.open(plain, 8000));
    std::vector<Sample> data(8000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = patternSample(i);
    ASSERT_TRUE(file.write(data.data(), 3000));
    ASSERT_TRUE(file.write(data.data() + 3000, 5000));
    ASSERT_EQ(file.complete(), plain);
  }
  EXPECT_EQ(ReadFlacComments(plain), std::vector<std::string>{});
  const std::string frames = framesOf(plain);
  EXPECT_GT(frames.size(), 1000u);
  EXPECT_EQ(framesOf(f.day() + "/" + names[0]), frames);
}

// A small tmpfs that fills up: every segment completed before stays intact,
// the one being written is kept as a partial file, and recording resumes
// once there is space again and the retry time has come.
TEST(MonitorRecorder, FullDiskKeepsEarlierFilesAndResumes) {
  QTemporaryDir mountPoint;
  if (::mount("tmpfs", mountPoint.path().toUtf8().constData(), "tmpfs", 0, "size=160k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path().toStdString()};

  Fixture f;
  f.settings.out = mountPoint.path().toStdString();
  f.settings.segmentMs = 2000;
  std::uint64_t fed = 0;
  {
    Recorder r(f.settings, f.logger());
    // Noise-like samples hardly compress: about 32 KB a second.
    feedPattern(r, 0, 12 * 8000, kT0, 8000);
    fed = 12 * 8000;
    ASSERT_NE(f.logText().find("No space left on device"), std::string::npos) << f.logText();
    ASSERT_NE(f.logText().find("trying again every 60 s"), std::string::npos) << f.logText();
    const auto full = listFolder(f.day());
    ASSERT_GE(full.size(), 2u);
    // Complete segments are whole; the one that met the full disk is kept
    // as a partial file with what reached the disk.
    std::size_t partials = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
      const std::string path = f.day() + "/" + full[i];
      if (full[i].find(".partial.flac") != std::string::npos) {
        ++partials;
        const auto samples = decode(path);
        for (std::size_t j = 0; j < samples.size(); ++j) ASSERT_EQ(samples[j], patternSample(i * 16000 + j)) << path;
      } else {
        expectPattern(path, i * 16000, 16000);
      }
    }
    EXPECT_LE(partials, 1u);
    EXPECT_TRUE(listFolder(f.day(), true) == full) << "a temporary was left behind";

    // Space comes back; within the minute nothing is written, after it the
    // recording resumes.
    ASSERT_EQ(::mount("tmpfs", mountPoint.path().toUtf8().constData(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
    feedPattern(r, fed, fed + 8000 * 30, kT0 + 12000, 8000);
    EXPECT_EQ(listFolder(f.day()), full);
    feedPattern(r, fed + 8000 * 30, fed + 8000 * 64, kT0 + 42000, 8000);
    r.finish(kT0 + 80000);
  }
  EXPECT_NE(f.logText().find("writing again after"), std::string::npos) << f.logText();
  const auto after = listFolder(f.day());
  EXPECT_GT(after.size(), 2u);
  // The first file written after the pause starts at the retry: a minute
  // after the failure.
  const std::string last = after.back();
  EXPECT_GE(last, "c7_2026-12-16T01-01-00Z.flac");
}

// Writes a segment in a child process that dies without completing it.
void writeAndDie(const std::string& finalPath, std::size_t samples) {
  const pid_t child = ::fork();
  if (child == 0) {
    SegmentFile file;
    if (!file.open(finalPath, 8000, false, SegmentTags("c7", kT0, 8000, ""))) ::_exit(3);
    std::vector<Sample> data(samples);
    for (std::size_t i = 0; i < samples; ++i) data[i] = patternSample(i);
    file.write(data.data(), data.size());
    ::_exit(0);  // no close, no rename: as a power cut would leave it
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MonitorRecorder, LeftoverTemporariesBecomeReadablePartialFiles) {
  Fixture f;
  const std::string segment = SegmentPath(f.settings.out, "c7", kT0);
  writeAndDie(segment, 40000);
  const auto left = listFolder(f.day(), true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(IsTemporaryName(left[0])) << left[0];
  EXPECT_EQ(left[0].rfind(".c7_2026-12-16T01-00-00Z.flac.vorblin-tmp.", 0), 0u) << left[0];
  // One that is not audio at all, under the name earlier versions used.
  const std::string broken = SegmentPath(f.settings.out, "c7", kT0 + 60000);
  std::ofstream(f.day() + "/.c7_2026-12-16T01-01-00Z.flac.part") << "not a FLAC stream";

  const auto recovered = RecoverTemporaries(f.settings.out, "c7");
  ASSERT_EQ(recovered.size(), 2u);
  const Recovery& good = recovered[0].partial.empty() ? recovered[1] : recovered[0];
  const Recovery& bad = recovered[0].partial.empty() ? recovered[0] : recovered[1];
  EXPECT_EQ(good.partial, f.day() + "/c7_2026-12-16T01-00-00Z.partial.flac");
  // It keeps the leftover's tags and says it was recovered.
  const auto tags = ReadFlacComments(good.partial);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "VORBLIN_RECOVERED=1"), 1);
  EXPECT_NE(metaflacTags(good.partial).find("VORBLIN_START=2026-12-16T01:00:00.000Z\n"), std::string::npos)
      << metaflacTags(good.partial);
  EXPECT_TRUE(bad.partial.empty());
  EXPECT_EQ(bad.aside, broken + ".empty");
  // The partial file is complete (its header has the true length) and holds
  // what the encoder had written out: most of the samples, in order.
  bool ok = false;
  const auto samples = decode(good.partial, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(samples.size(), good.samples);
  EXPECT_GT(samples.size(), 30000u);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], patternSample(i));
  // The undecodable leftover is moved aside, byte for byte, and not found
  // again at the next start.
  EXPECT_EQ(listFolder(f.day(), true),
            (std::vector<std::string>{"c7_2026-12-16T01-00-00Z.partial.flac", "c7_2026-12-16T01-01-00Z.flac.empty"}));
  std::ifstream aside(bad.aside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "not a FLAC stream");
  EXPECT_TRUE(RecoverTemporaries(f.settings.out, "c7").empty());
}

TEST(MonitorFeed, BreaksSitExactlyWhereInputWasLost) {
  CaptureFeed feed(1024);
  std::vector<Sample> in(1100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = patternSample(i);
  feed.push(in.data(), 1000);
  feed.push(in.data() + 1000, 100);  // 24 fit, 76 are lost
  feed.markGap();                    // at the same place: one break
  std::vector<Sample> out(2048);
  std::optional<CaptureFeed::Break> brk;
  EXPECT_EQ(feed.read(out.data(), out.size(), brk), 1024u);
  EXPECT_FALSE(brk);
  EXPECT_EQ(feed.read(out.data(), out.size(), brk), 0u);
  ASSERT_TRUE(brk);
  EXPECT_EQ(brk->position, 1024u);
  EXPECT_EQ(brk->lost, 76u);
  EXPECT_TRUE(brk->deviceGap);
  EXPECT_EQ(feed.lostTotal(), 76u);
  EXPECT_EQ(feed.read(out.data(), out.size(), brk), 0u);
  EXPECT_FALSE(brk);
}

// A producer and a slow consumer on two threads: whatever the consumer gets
// is the input in order, with every loss accounted for at its place.
TEST(MonitorFeed, ConcurrentProducerAndSlowConsumerAccountForEverySample) {
  CaptureFeed feed(4096);
  constexpr std::uint64_t kTotal = 512 * 600;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<Sample> block(512);
    for (std::uint64_t i = 0; i < kTotal; i += 512) {
      for (std::size_t j = 0; j < 512; ++j) block[j] = patternSample(i + j);
      feed.push(block.data(), 512);
      if ((i / 512) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.store(true);
  });
  std::uint64_t expected = 0;
  std::uint64_t breaks = 0;
  std::vector<Sample> out(1000);
  for (int round = 0;; ++round) {
    // Seen before the read: when it is set, everything has been pushed.
    const bool finished = done.load();
    std::optional<CaptureFeed::Break> brk;
    const std::size_t n = feed.read(out.data(), out.size(), brk);
    if (brk) {
      ++breaks;
      expected += brk->lost;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], patternSample(expected + i)) << expected + i;
    expected += n;
    if (n == 0 && finished) break;
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  producer.join();
  EXPECT_EQ(expected, kTotal);
  EXPECT_GT(breaks, 0u) << "the consumer was never too slow; the test proves nothing";
  EXPECT_EQ(feed.lostTotal() > 0, breaks > 0);
}

// The writer thread turns a lost stretch of input into a log line with the
// number of samples and a split: the files on either side hold exactly what
// was kept, and the second file, started in the same second, gets a name of
// its own.
TEST(MonitorWriter, OverflowIsLoggedAndSplitsTheRecording) {
  Fixture f;
  std::mutex logMutex;
  Recorder::Log log = [&](const std::string& line) {
    std::lock_guard lock(logMutex);
    f.log.push_back(line);
  };
  CaptureFeed feed(1024);
  std::vector<Sample> in(1400);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = patternSample(i);
  feed.push(in.data(), 1100);  // 1024 fit, 76 are lost
  {
    Recorder recorder(f.settings, log);
    WriterThread writer(
        feed, recorder, 8000, [] { return kT0 + 10000; }, log);
    for (int i = 0; i < 500 && feed.pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    feed.push(in.data() + 1100, 300);
    writer.stopAndDrain();
  }
  const auto names = listFolder(f.day(), true);
  ASSERT_EQ(names, (std::vector<std::string>{"c7_2026-12-16T01-00-09Z-2.flac", "c7_2026-12-16T01-00-09Z.flac"}))
      << f.logText();
  expectPattern(f.day() + "/" + names[1], 0, 1024);
  expectPattern(f.day() + "/" + names[0], 1100, 300);
  EXPECT_NE(f.logText().find("76 samples ("), std::string::npos) << f.logText();
}

}  // namespace
}  // namespace vorblin::monitor
