// The status file: its fields, its states, its days, and that it is
// replaced whole while the monitor runs.
#include "monitor/status_file.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "monitor/event_log.h"
#include "monitor_test_util.h"
#include "summary/start_time.h"

namespace vorblin::monitor {
namespace {

// Drives a StatusFile over a temporary folder with a hand-set clock and checks the JSON it leaves
// there. The Fixture owns the folder, the clock, the event log and the collected log lines, and
// the StatusFile it makes calls back into it, so the Fixture has to outlive that object. A typical
// test calls setters, moves the clock, forces a write with writeNow() and parses the result; two
// tests go through start() and stop() instead. Times are UTC milliseconds, while the parser and
// FormatUtc work in microseconds, hence the factors of 1000.
std::int64_t at(const char* rfc3339) { return *ParseRfc3339(rfc3339) / 1000; }

struct Fixture {
  QTemporaryDir dir;
  // Atomic because one test advances the clock from a second thread while the status file is
  // running.
  std::atomic<std::int64_t> now{at("2026-05-14T06:30:00Z")};
  std::vector<std::string> logged;
  LocalDays days{ParseTimeZone("Europe/Prague")};
  // Comes after dir and days because members are initialised in declaration order and this
  // initialiser reads both.
  EventLog events{dir.path().toStdString(), days, [this] { return now.load(); }, nullptr};

  std::string folder() const { return dir.path().toStdString(); }
  // The callbacks capture this Fixture by pointer. With the default period of 5000 ms a test that
  // never calls start() sees just the writes it asks for through writeNow().
  StatusFile make(int periodMs = 5000) {
    StatusFile::Fixed fixed;
    fixed.colony = "7";
    // The quotes must be escaped in the JSON: written raw they would end the string early and
    // read() would report a parse error.
    fixed.device = "USB \"mic\"";
    fixed.rate = 44100;
    fixed.interval = 1.0;
    fixed.version = "1.0.0";
    fixed.pid = 1234;
    return StatusFile(
        folder(), fixed, days, [this] { return now.load(); },
        [this](const std::string& line) { logged.push_back(line); }, &events, periodMs);
  }
  // Gives an empty object when the file cannot be opened, so absent fields read as "" or 0. The
  // parse check is an EXPECT because gtest's ASSERT macros need a function that returns void.
  QJsonObject read() const {
    QFile file(dir.filePath("status.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return doc.object();
  }
};

TEST(StatusFile, FieldsAsWritten) {
  Fixture f;
  StatusFile status = f.make();
  status.setSegment("2026-05-14/7_2026-05-14T06-30-00Z.flac");
  status.addSamples(44100, f.now);
  status.addLost(1024, f.now);
  status.setBandRow(at("2026-05-14T06:30:04Z"), "bands-2026-05-14.csv");
  // Separates the two times: "updated" must follow the clock to 06:30:05, while "since" stays at
  // 06:30:00 because the state has not changed.
  f.now += 5000;
  ASSERT_TRUE(status.writeNow());
  const QJsonObject o = f.read();
  EXPECT_EQ(o["colony"].toString(), "7");
  EXPECT_EQ(o["state"].toString(), "recording");
  EXPECT_EQ(o["since"].toString(), "2026-05-14T06:30:00.000Z");
  EXPECT_EQ(o["updated"].toString(), "2026-05-14T06:30:05.000Z");
  EXPECT_EQ(o["device"].toString(), "USB \"mic\"");
  EXPECT_EQ(o["rate"].toInt(), 44100);
  EXPECT_EQ(o["segment"].toString(), "2026-05-14/7_2026-05-14T06-30-00Z.flac");
  EXPECT_EQ(o["samples_today"].toInteger(), 44100);
  EXPECT_EQ(o["samples_lost_today"].toInteger(), 1024);
  EXPECT_GT(o["free_bytes"].toInteger(), 0);
  EXPECT_EQ(o["last_band_row"].toString(), "2026-05-14T06:30:04.000Z");
  EXPECT_EQ(o["bands_file"].toString(), "bands-2026-05-14.csv");
  // The name follows from the local date alone: no event was added, and the folder listing below
  // shows no such file.
  EXPECT_EQ(o["events_file"].toString(), "events-2026-05-14.csv");
  EXPECT_EQ(o["timezone"].toString(), "Europe/Prague");
  EXPECT_EQ(o["interval"].toDouble(), 1.0);
  EXPECT_EQ(o["version"].toString(), "1.0.0");
  EXPECT_EQ(o["pid"].toInt(), 1234);
  // One for each field checked above, so a field added to the status file fails here until it gets
  // its own check.
  EXPECT_EQ(o.size(), 17);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(test_support::listFolder(f.folder(), true), std::vector<std::string>{"status.json"});
  status.setSegment(std::nullopt);
  ASSERT_TRUE(status.writeNow());
  EXPECT_TRUE(f.read()["segment"].isNull());
}

TEST(StatusFile, StatesByPrecedenceWithTheirStart) {
  Fixture f;
  StatusFile status = f.make();
  const std::int64_t t0 = f.now;
  // Step n runs at t0 + n seconds, so sinceMs equals n * 1000 where the visible state changes and
  // an earlier time where it does not. When the disk-full state clears at step 5, no-device shows
  // again with a new start of 5000, not its old 2000. At step 8 a full disk cannot displace
  // stopping, so 7000 stays.
  const struct {
    std::function<void(StatusFile&)> change;
    const char* state;
    std::int64_t sinceMs;  // after t0
  } steps[] = {
      {[](StatusFile& s) { s.setWaiting(true); }, "waiting", 1000},
      {[](StatusFile& s) { s.setDeviceMissing(true); }, "no-device", 2000},
      {[](StatusFile& s) { s.setWaiting(false); }, "no-device", 2000},  // no change: the start stays
      {[](StatusFile& s) { s.setDiskFull(true); }, "disk-full", 4000},
      {[](StatusFile& s) { s.setDiskFull(false); }, "no-device", 5000},
      {[](StatusFile& s) { s.setDeviceMissing(false); }, "recording", 6000},
      {[](StatusFile& s) { s.setStopping(); }, "stopping", 7000},
      {[](StatusFile& s) { s.setDiskFull(true); }, "stopping", 7000},
      {[](StatusFile& s) { s.stop(); }, "stopped", 9000},
  };
  std::int64_t step = 0;
  for (const auto& s : steps) {
    f.now = t0 + (++step) * 1000;
    s.change(status);
    // This also runs after stop() in the last step, so a write must still succeed then and carry
    // "stopped".
    ASSERT_TRUE(status.writeNow());
    const QJsonObject o = f.read();
    EXPECT_EQ(o["state"].toString().toStdString(), s.state) << "step " << step;
    EXPECT_EQ(o["since"].toString().toStdString(), FormatUtc((t0 + s.sinceMs) * 1000)) << "step " << step;
  }
}

TEST(StatusFile, TodayStartsAtLocalMidnight) {
  Fixture f;
  StatusFile status = f.make();
  // 23:59:59 in Prague on the 14th, then the first second of the 15th.
  const std::int64_t beforeMidnight = at("2026-05-14T21:59:59Z");
  f.now = beforeMidnight;
  status.addSamples(100, beforeMidnight);
  status.addLost(7, beforeMidnight);
  status.setBandRow(beforeMidnight, "bands-2026-05-14.csv");
  ASSERT_TRUE(status.writeNow());
  QJsonObject o = f.read();
  EXPECT_EQ(o["samples_today"].toInteger(), 100);
  EXPECT_EQ(o["bands_file"].toString(), "bands-2026-05-14.csv");
  EXPECT_EQ(o["events_file"].toString(), "events-2026-05-14.csv");

  // 22:00:00Z is 00:00:00 in Prague, at UTC+2 in May. No setter runs between the two writes, so
  // the clock alone has to reset the day's counts and band fields.
  f.now = beforeMidnight + 1000;
  ASSERT_TRUE(status.writeNow());
  o = f.read();
  EXPECT_EQ(o["samples_today"].toInteger(), 0);
  EXPECT_EQ(o["samples_lost_today"].toInteger(), 0);
  EXPECT_TRUE(o["last_band_row"].isNull());
  EXPECT_TRUE(o["bands_file"].isNull());
  EXPECT_EQ(o["events_file"].toString(), "events-2026-05-15.csv");

  // Samples are assigned to a day by the time passed with them: these 50 count, the 30 below carry
  // yesterday's time, and the total is 50, not 80.
  status.addSamples(50, f.now);
  // Samples that come late from the day before do not count for today.
  status.addSamples(30, beforeMidnight);
  ASSERT_TRUE(status.writeNow());
  EXPECT_EQ(f.read()["samples_today"].toInteger(), 50);
}

// A 16-bit mono FLAC file of `frames` samples.
void writeFlac(const std::string& path, std::size_t frames) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  const std::vector<short> samples(frames, 100);
  ASSERT_EQ(sf_write_short(file, samples.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
  // Closing flushes the encoder's last frame, so the file holds all its frames before anything
  // counts them.
  sf_close(file);
}

TEST(StatusFile, TodayCountsTheDayOfEveryRunSoFar) {
  Fixture f;
  ASSERT_TRUE(QDir(f.dir.path()).mkpath("2026-05-14") && QDir(f.dir.path()).mkpath("2026-05-13"));
  const std::string day = f.folder() + "/2026-05-14/";
  // An earlier run's segment, a segment recovered after a kill, and what
  // does not count: a temporary (a recording under way), another day's
  // segment, a file that is no recording.
  writeFlac(day + "7_2026-05-14T05-00-00Z.flac", 30000);
  // Counted like a finished segment: 30000 + 1234 gives the 31234 expected below.
  writeFlac(day + "7_2026-05-14T05-10-00Z.partial.flac", 1234);
  writeFlac(day + ".7_2026-05-14T06-30-00Z.flac.vorblin-tmp.Ab12Cd", 999);
  writeFlac(f.folder() + "/2026-05-13/7_2026-05-13T20-00-00Z.flac", 777);
  { std::ofstream(day + "notes.flac") << "not sound"; }
  // The day's event log: two losses, and rows of other events.
  f.events.add(Event::SamplesLost, EventDetail({{"lost_samples", "300"}}));
  // Its 5000 must stay out of the losses, which come from the SamplesLost rows only: 300 + 12 =
  // 312.
  f.events.add(Event::DiskWritable, EventDetail({{"not_recorded_samples", "5000"}}));
  f.events.add(Event::SamplesLost, EventDetail({{"lost_samples", "12"}}));

  const RecordedDay before = CountRecordedDay(f.folder(), "2026-05-14");
  EXPECT_EQ(before.samples, 31234u);
  EXPECT_EQ(before.lost, 312u);
  // A day without a folder counts as zero.
  EXPECT_EQ(CountRecordedDay(f.folder(), "2026-05-12").samples, 0u);

  StatusFile status = f.make();
  // Takes up the day's earlier counts and has the file written by the time it returns, since the
  // read follows at once with no writeNow().
  status.start();
  QJsonObject o = f.read();
  EXPECT_EQ(o["samples_today"].toInteger(), 31234);
  EXPECT_EQ(o["samples_lost_today"].toInteger(), 312);
  // This run's samples add to them.
  status.addSamples(100, f.now);
  status.addLost(4, f.now);
  ASSERT_TRUE(status.writeNow());
  o = f.read();
  EXPECT_EQ(o["samples_today"].toInteger(), 31334);
  EXPECT_EQ(o["samples_lost_today"].toInteger(), 316);
  status.stop();
}

// A reader that reads the file over and over while it is replaced always
// sees a whole object, and sees it change.
TEST(StatusFile, ReadersNeverSeeAHalfFile) {
  Fixture f;
  // A period of 5 ms lets many replacements fall within the 800 ms of reading.
  StatusFile status = f.make(/*periodMs=*/5);
  status.start();
  std::atomic<bool> done{false};
  std::thread states([&] {
    bool missing = false;
    while (!done) {
      status.setDeviceMissing(missing = !missing);
      // Moving the clock gives later writes a different "updated" value, which the reader collects
      // to tell one version from another.
      f.now += 1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::set<std::string> seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  int reads = 0;
  while (std::chrono::steady_clock::now() < end) {
    QFile file(f.dir.filePath("status.json"));
    if (!file.open(QIODevice::ReadOnly)) continue;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << "read " << reads;
    seen.insert(doc.object()["updated"].toString().toStdString());
    ++reads;
  }
  // The state thread has to end before stop(), so that no setter runs after it and the last write
  // says "stopped".
  done = true;
  states.join();
  status.stop();
  // More than three distinct times show that the reads spanned several replacements and not one
  // unchanged file.
  EXPECT_GT(seen.size(), 3u);
  EXPECT_EQ(f.read()["state"].toString(), "stopped");
  EXPECT_TRUE(f.logged.empty());
}

TEST(StatusFile, AFolderThatCannotBeWrittenIsSaidOnce) {
  Fixture f;
  StatusFile::Fixed fixed;
  // The subfolder is never created, so each write fails. The event log is null here, which the
  // constructor accepts.
  StatusFile status(
      f.folder() + "/missing", fixed, f.days, [&f] { return f.now.load(); },
      [&f](const std::string& line) { f.logged.push_back(line); }, nullptr);
  EXPECT_FALSE(status.writeNow());
  EXPECT_FALSE(status.writeNow());
  // Both writes report failure through their result, but only the first adds a log line, and that
  // line names the full path.
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_NE(f.logged[0].find(f.folder() + "/missing/status.json"), std::string::npos) << f.logged[0];
}

}  // namespace
}  // namespace vorblin::monitor
