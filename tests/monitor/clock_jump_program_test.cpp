// The wall clock set while vorblin-monitor records, end to end: the real
// program on a private PulseAudio server, its wall clock stepped forward and
// back across local midnight by libfaketime (Debian's faketime), its steady
// clock left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "monitor/flac_tags.h"
#include "monitor/local_days.h"
#include "monitor/timeline_rows_file.h"
#include "monitor_process.h"
#include "monitor_test_util.h"
#include "summary/start_time.h"
#include "support/pulse_fixture.h"

namespace vorblin::monitor {
namespace {

using test_support::decode;
using test_support::listFolder;
using test_support::Program;
using vorblin::test_support::PulseServer;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::int64_t msOf(const char* rfc3339) { return *ParseRfc3339(rfc3339) / 1000; }

// The clock-jumped rows of an event log: their jump_ms.
std::vector<std::int64_t> jumps(const std::string& eventsPath) {
  std::vector<std::int64_t> found;
  std::istringstream lines(readAll(eventsPath));
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(",clock-jumped,jump_ms=");
    if (at != std::string::npos) found.push_back(std::stoll(line.substr(at + 22)));
  }
  return found;
}

// Writes the time libfaketime gives the program from now on ("@" and a
// UTC time: the clock runs on from there).
void setClock(const std::string& file, const char* utc) { std::ofstream(file, std::ios::trunc) << "@" << utc << "\n"; }

TEST(MonitorClockJump, SteppedAcrossMidnightForwardAndBack) {
  const std::string faketime = VORBLIN_FAKETIME_LIB;
  if (!std::ifstream(faketime)) GTEST_SKIP() << "no " << faketime << " (Debian's faketime, ./scripts/deps)";
  PulseServer pulse;
  if (!pulse.start()) GTEST_SKIP() << "no private PulseAudio server: " << pulse.error().toStdString();
  QTemporaryDir dir;
  const std::string out = dir.path().toStdString() + "/out", base = out + "/c7";
  const std::string clock = dir.filePath("clock").toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 250, 44100, 60));
  ASSERT_TRUE(pulse.play(tone));

  // In Prague, 23:59:52 on the 14th of May (UTC+2); then 00:00:30 on the
  // 15th; then 23:59:30 on the 14th again, before anything recorded first.
  setClock(clock, "2026-05-14 21:59:52");
  const char* asan = std::getenv("ASAN_OPTIONS");
  // libfaketime comes before the sanitizer's runtime in the preload list.
  const std::string asanOptions = std::string("ASAN_OPTIONS=") +
                                  (asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") +
                                  "verify_asan_link_order=0:detect_leaks=0";
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--segment", "2s", "--tz", "Europe/Prague"},
                      dir.filePath("log").toStdString(),
                      {"LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + clock, "FAKETIME_NO_CACHE=1",
                       "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC", asanOptions}));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  setClock(clock, "2026-05-14 22:00:30");
  ASSERT_TRUE(p.waitForLog("the wall clock was set by +", 5)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  setClock(clock, "2026-05-14 21:59:30");
  ASSERT_TRUE(p.waitForLog("the wall clock was set by -", 5)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  const std::string log = p.log();

  // Each step is logged once and in the event log of the day it came to,
  // by its size: about +34 s, then about -64 s.
  const auto forward = jumps(base + "/events-2026-05-15.csv");
  const auto back = jumps(base + "/events-2026-05-14.csv");
  ASSERT_EQ(forward.size(), 1u) << readAll(base + "/events-2026-05-15.csv") << log;
  ASSERT_EQ(back.size(), 1u) << readAll(base + "/events-2026-05-14.csv") << log;
  EXPECT_NEAR(static_cast<double>(forward[0]), 34'000, 2'500) << log;
  EXPECT_NEAR(static_cast<double>(back[0]), -64'000, 2'500) << log;

  // Every segment is named by the time of its first sample (the tag says it
  // to the millisecond) and lies in the folder of that local day; there are
  // segments from before the first step, between the steps and after the
  // second.
  const LocalDays days(ParseTimeZone("Europe/Prague"));
  int before = 0, between = 0, after = 0;
  std::uint64_t recorded = 0;
  std::int64_t segments = 0;
  for (const std::string day : {"2026-05-14", "2026-05-15"}) {
    for (const auto& name : listFolder(base + "/" + day, /*hidden=*/true)) {
      const std::string path = base + "/" + day + "/" + name;
      ASSERT_NE(name[0], '.') << "temporary left: " << path;
      std::string start;
      for (const auto& tag : ReadFlacComments(path))
        if (tag.rfind("VORBLIN_START=", 0) == 0) start = tag.substr(14);
      ASSERT_FALSE(start.empty()) << path;
      const std::int64_t first = *ParseRfc3339(start) / 1000;
      const std::string named = FormatUtc(FloorDiv(first, 1000) * 1'000'000);  // 2026-05-14T21:59:52Z
      std::string expected = "c7_" + named.substr(0, 19) + "Z.flac";
      std::replace(expected.begin() + 14, expected.end(), ':', '-');
      EXPECT_EQ(name, expected) << start;
      EXPECT_EQ(days.dateAt(first), day) << name;
      if (first < msOf("2026-05-14T22:00:00Z") && first >= msOf("2026-05-14T21:59:50Z")) ++before;
      if (first >= msOf("2026-05-14T22:00:29Z") && first < msOf("2026-05-14T22:00:40Z")) ++between;
      if (first >= msOf("2026-05-14T21:59:29Z") && first < msOf("2026-05-14T21:59:40Z")) ++after;
      bool ok = false;
      recorded += decode(path, &ok).size();
      ++segments;
      EXPECT_TRUE(ok) << path;
    }
  }
  EXPECT_GE(before, 1) << log;
  EXPECT_GE(between, 1) << log;
  EXPECT_GE(after, 1) << log;

  // No recorded sound is left off the two days' timelines, nor counted
  // twice: their rows hold a block for every 512 samples of the segments
  // (BlockOffsetMicros), less at most a short last block of each segment.
  std::int64_t blocks = 0;
  std::string perRow;  // for the message
  for (const std::string day : {"2026-05-14", "2026-05-15"}) {
    TimelineRows rows(60'000'000);
    const TimelineRowsRead read = ReadTimelineRows(base + "/timeline-" + day + ".rows", rows);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.skipped, 0);
    const std::int64_t dayStart = days.startOf(days.dayOf(msOf((day + "T12:00:00Z").c_str())));
    for (std::int64_t row = rows.rowOf(dayStart * 1000); row <= rows.rowOf((dayStart + 86'400'000) * 1000); ++row)
      if (const std::int64_t n = rows.rowBlocks(row); n != 0) {
        blocks += n;
        perRow += day + " row " + FormatUtc(row * 60'000'000) + ": " + std::to_string(n) + " blocks\n";
      }
  }
  EXPECT_LE(static_cast<std::uint64_t>(blocks) * 512, recorded) << perRow << log;
  EXPECT_GT(static_cast<std::uint64_t>(blocks + segments) * 512, recorded) << perRow << log;
}

}  // namespace
}  // namespace vorblin::monitor
