// The vorblin-monitor program as a whole: started as its own process against
// a private PulseAudio server, stopped with signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "monitor/flac_tags.h"
#include "monitor_process.h"
#include "monitor_test_util.h"
#include "support/pulse_fixture.h"

namespace vorblin::monitor {
namespace {

using test_support::decode;
using test_support::listFolder;
using test_support::Program;
using vorblin::test_support::PulseServer;

// Runs the program to its end (options that need no device); its status.
int runToEnd(const std::vector<std::string>& args, const std::string& log) {
  Program p;
  p.start(args, log);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  p.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MonitorProgram, BadOptionsAndUnwritableFoldersStopBeforeAnythingStarts) {
  QTemporaryDir dir;
  const std::string log = dir.filePath("log").toStdString();
  const std::string blocker = dir.filePath("file").toStdString();
  std::ofstream(blocker) << "x";
  const std::vector<std::vector<std::string>> cases = {
      {"--out", dir.path().toStdString(), "--colony", "c7", "--segment", "0s"},
      {"--out", dir.path().toStdString()},
      {"--out", blocker, "--colony", "c7"},  // a file where the folder should be
      {"--out", "/proc/vorblin", "--colony", "c7"},
      {"--config", "/dev/zero"},  // refused after 64 KiB, not read to the end of memory
      {"--config", dir.path().toStdString()},
      {"--config", dir.filePath("devices.conf").toStdString()},  // list-devices: a service would end at once
  };
  std::ofstream(dir.filePath("devices.conf").toStdString())
      << "out " << dir.path().toStdString() << "\ncolony c7\nlist-devices\n";
  for (const auto& args : cases) {
    EXPECT_EQ(runToEnd(args, log), 2) << args[1];
    const std::string text = readAll(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.rfind("vorblin-monitor: ", 0), 0u) << text;
  }
  EXPECT_TRUE(listFolder(dir.path().toStdString()) == (std::vector<std::string>{"devices.conf", "file", "log"}));
}

QJsonObject readJson(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// The rows of a colony's event logs, without their time: "event,detail".
std::vector<std::string> eventRows(const std::string& colonyFolder) {
  std::vector<std::string> rows;
  for (const auto& name : listFolder(colonyFolder)) {
    if (name.rfind("events-", 0) != 0) continue;
    std::istringstream lines(readAll(colonyFolder + "/" + name));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "utc,event,detail");
    while (std::getline(lines, line)) rows.push_back(line.substr(line.find(',') + 1));
  }
  return rows;
}

class MonitorWithSound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse.start()) GTEST_SKIP() << "no private PulseAudio server: " << pulse.error().toStdString();
    out = dir.path().toStdString() + "/out";
  }
  std::vector<std::string> segmentFiles() const {
    const std::string base = out + "/c7";
    std::vector<std::string> files;
    for (const auto& day : listFolder(base))
      if (day.find('.') == std::string::npos)
        for (const auto& name : listFolder(base + "/" + day, /*hidden=*/true))
          files.push_back(base + "/" + day + "/" + name);
    return files;
  }
  // Waits until there are more than `count` segment files (temporaries
  // included): the device has delivered sound.
  bool waitForSegments(std::size_t count, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (segmentFiles().size() > count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  PulseServer pulse;
  QTemporaryDir dir;
  std::string out;
};

// About 7 s of a sweep in 2-second segments, then SIGTERM: every segment is
// complete and decodable, the last one too, and together they are exactly the
// sound that was played, without a sample lost or doubled at a boundary.
TEST_F(MonitorWithSound, SegmentsJoinToExactlyWhatWasRecorded) {
  const QString sweep = pulse.runtimeDir() + "/sweep.wav";
  ASSERT_TRUE(pulse.run(
      "sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", sweep, "synth", "30", "sine", "100:9000", "vol", "0.5"}));
  ASSERT_TRUE(pulse.play(sweep));
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--segment", "2s"}, dir.filePath("log").toStdString()));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
  ASSERT_TRUE(waitForSegments(0, 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));

  // The status file says what is going on while it runs.
  const QJsonObject status = readJson(out + "/c7/status.json");
  EXPECT_EQ(status["state"].toString(), "recording");
  EXPECT_EQ(status["colony"].toString(), "c7");
  EXPECT_EQ(status["device"].toString(), "default");
  EXPECT_EQ(status["pid"].toInteger(), p.pid);
  EXPECT_GT(status["samples_today"].toInteger(), 44100);  // written every 5 s
  EXPECT_FALSE(status["segment"].isNull());
  EXPECT_FALSE(status["last_band_row"].isNull());

  // A second monitor for the same colony folder is refused at once.
  EXPECT_EQ(runToEnd({"--out", out, "--colony", "c7"}, dir.filePath("log2").toStdString()), 2);
  EXPECT_NE(readAll(dir.filePath("log2").toStdString()).find("another vorblin-monitor is recording into"),
            std::string::npos);
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  EXPECT_NE(p.log().find("stopping on SIGTERM"), std::string::npos) << p.log();
  EXPECT_EQ(readJson(out + "/c7/status.json")["state"].toString(), "stopped");
  const auto events = eventRows(out + "/c7");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("started,version=", 0), 0u) << events[0];
  EXPECT_NE(events[0].find("; device=default; rate=44100"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "stopped,signal=SIGTERM");

  const auto files = segmentFiles();
  ASSERT_GE(files.size(), 4u) << p.log();
  std::vector<Sample> joined;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(files[i].find("/."), std::string::npos) << "temporary left: " << files[i];
    bool ok = false;
    int rate = 0;
    const auto samples = decode(files[i], &ok, &rate);
    ASSERT_TRUE(ok) << files[i];
    EXPECT_EQ(rate, 44100);
    if (i + 1 < files.size()) EXPECT_EQ(samples.size(), 88200u) << files[i];
    else EXPECT_GT(samples.size(), 0u);
    joined.insert(joined.end(), samples.begin(), samples.end());
  }
  // Where the recording lies in the played sweep: find a loud stretch of the
  // recording in the source, then compare everything around it.
  const auto source = decode(sweep.toStdString());
  const std::size_t probe = 44100;
  std::optional<std::size_t> offset;
  for (std::size_t s = 0; s + 64 < source.size() && !offset; ++s) {
    bool same = true;
    for (std::size_t j = 0; j < 64 && same; ++j) same = std::abs(source[s + j] - joined[probe + j]) <= 2;
    if (same) offset = s;
  }
  ASSERT_TRUE(offset) << "the recording is not the sweep that was played";
  const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(*offset) - static_cast<std::ptrdiff_t>(probe);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(i) + shift;
    if (s < 0 || s >= static_cast<std::ptrdiff_t>(source.size())) continue;
    if (joined[i] == 0 && i < probe) continue;  // before the player's first sound
    ASSERT_LE(std::abs(joined[i] - source[static_cast<std::size_t>(s)]), 2) << "recorded sample " << i;
    ++compared;
  }
  EXPECT_GT(compared, 6u * 44100);

  // The band levels cover the segments, one row a second.
  const std::string csv = readAll(out + "/c7/bands-" + files[0].substr(out.size() + 4, 10) + ".csv");
  EXPECT_EQ(csv.rfind("file,colony,utc,time_s,blocks,ventilation,hum,piping,high,total\n", 0), 0u) << csv;
  EXPECT_GE(std::count(csv.begin(), csv.end(), '\n'), 7);
}

// SIGKILL in the middle of a segment, then a new start: the leftover is kept
// as a partial file that says it was recovered, the event log says so, and
// every band row of the day names a file that is on disk.
TEST_F(MonitorWithSound, AKilledRunsRowsNameTheRecoveredFile) {
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 250, 44100, 60));
  ASSERT_TRUE(pulse.play(tone));
  const std::vector<std::string> args = {"--out", out, "--colony", "c7", "--segment", "60s"};
  {
    Program p;
    ASSERT_TRUE(p.start(args, dir.filePath("log").toStdString()));
    ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
    ASSERT_TRUE(waitForSegments(0, 10)) << p.log();
    // Killed once five band rows are on disk (about 4 s; a sanitizer build
    // on a busy machine may take longer).
    const auto bandRows = [&] {
      int n = 0;
      for (const auto& name : listFolder(out + "/c7"))
        if (name.rfind("bands-", 0) == 0) {
          const std::string text = readAll(out + "/c7/" + name);
          n += static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 1;
        }
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bandRows() < 5 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.stop(SIGKILL);
  }
  Program p;
  ASSERT_TRUE(p.start(args, dir.filePath("log2").toStdString()));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  ASSERT_NE(p.log().find("found the unfinished recording"), std::string::npos) << p.log();

  std::set<std::string> onDisk;
  std::string partial;
  for (const auto& path : segmentFiles()) {
    const std::string name = path.substr(path.rfind('/') + 1);
    onDisk.insert(name);
    if (name.find(".partial.flac") != std::string::npos) partial = path;
  }
  ASSERT_FALSE(partial.empty()) << p.log();
  const auto tags = ReadFlacComments(partial);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "VORBLIN_RECOVERED=1"), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "VORBLIN_COLONY=c7"), 1);

  const auto events = eventRows(out + "/c7");
  const std::string recovered = "segment-recovered,file=" + partial.substr(partial.rfind('/') + 1) + "; samples=";
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(recovered, 0) == 0; }), 1)
      << readAll(out + "/c7/" + listFolder(out + "/c7").front());
  int rows = 0;
  for (const auto& name : listFolder(out + "/c7")) {
    if (name.rfind("bands-", 0) != 0) continue;
    std::istringstream lines(readAll(out + "/c7/" + name));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      EXPECT_EQ(onDisk.count(line.substr(0, line.find(','))), 1u) << line;
      ++rows;
    }
  }
  EXPECT_GE(rows, 5);
}

// The sound server dies and comes back: the loss is logged once, the
// recording resumes, and the time between shows as a gap in the files and
// in the band levels, not as sound.
TEST_F(MonitorWithSound, ServerRestartResumesWithAGap) {
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 250, 44100, 60));
  ASSERT_TRUE(pulse.play(tone));
  Program p;
  // While the server is away the monitor's quick retries reach PortAudio,
  // whose ALSA plugins load GLib's GIO and unload it again at termination;
  // GIO's type registry stays behind, which LeakSanitizer reports from an
  // unloaded module that no suppression can name. Leaks of the monitor's
  // own code are checked by the in-process tests.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck =
      std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") + "detect_leaks=0";
  ASSERT_TRUE(
      p.start({"--out", out, "--colony", "c7", "--segment", "2s"}, dir.filePath("log").toStdString(), {noLeakCheck}));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
  ASSERT_TRUE(waitForSegments(0, 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  pulse.kill();
  ASSERT_TRUE(p.waitForLog("taken as lost", 10)) << p.log();
  // The status file says so soon after.
  std::string state;
  for (int i = 0; i < 40 && state != "no-device"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = readJson(out + "/c7/status.json")["state"].toString().toStdString();
  }
  EXPECT_EQ(state, "no-device");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
  ASSERT_TRUE(pulse.play(tone));
  ASSERT_TRUE(p.waitForLog("is back", 15)) << p.log();
  const std::size_t before = segmentFiles().size();
  ASSERT_TRUE(waitForSegments(before, 15)) << "no sound after the server came back\n" << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  const std::string log = p.log();
  EXPECT_EQ(log.find("taken as lost"), log.rfind("taken as lost")) << "logged more than once:\n" << log;

  // Names carry the start time: some neighbouring pair is at least the
  // outage apart although a segment holds at most 2 s.
  const auto files = segmentFiles();
  ASSERT_GE(files.size(), 3u) << log;
  const auto secondsOf = [](const std::string& path) {
    const auto t = path.rfind('T');
    return std::stoi(path.substr(t + 1, 2)) * 3600 + std::stoi(path.substr(t + 4, 2)) * 60 +
           std::stoi(path.substr(t + 7, 2));
  };
  int widest = 0;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    bool ok = false;
    decode(files[i], &ok);
    EXPECT_TRUE(ok) << files[i];
    widest = std::max(widest, secondsOf(files[i + 1]) - secondsOf(files[i]));
  }
  EXPECT_GE(widest, 5) << log;

  // The event log has the loss and the return, the gap in samples as the
  // files show it (their names have whole seconds).
  const auto events = eventRows(out + "/c7");
  ASSERT_EQ(events.size(), 4u) << log;
  EXPECT_EQ(events[1].rfind("device-lost,device=default", 0), 0u) << events[1];
  ASSERT_EQ(events[2].rfind("device-back,gap_samples=", 0), 0u) << events[2];
  const double gapSeconds = std::stod(events[2].substr(events[2].find('=') + 1)) / 44100.0;
  double widestGap = 0;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    const double end = secondsOf(files[i]) + static_cast<double>(decode(files[i]).size()) / 44100.0;
    widestGap = std::max(widestGap, secondsOf(files[i + 1]) - end);
  }
  EXPECT_NEAR(gapSeconds, widestGap, 1.0) << log;
  EXPECT_GE(gapSeconds, 2.0);
}

// A closed terminal (SIGHUP) ends the monitor as cleanly as SIGTERM: the
// segment completed, the timeline written, the signal named in the log.
// Deleting what a user might take for a lock does not let a second monitor in.
TEST_F(MonitorWithSound, SighupEndsAsCleanlyAsSigterm) {
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(
      pulse.run("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", tone, "synth", "30", "sine", "440", "vol", "0.5"}));
  ASSERT_TRUE(pulse.play(tone));
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--segment", "1min"}, dir.filePath("log").toStdString()));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
  ASSERT_TRUE(waitForSegments(0, 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  for (const auto& name : listFolder(out + "/c7", true))
    if (name.find("lock") != std::string::npos) ::unlink((out + "/c7/" + name).c_str());
  EXPECT_EQ(runToEnd({"--out", out, "--colony", "c7"}, dir.filePath("log2").toStdString()), 2);
  EXPECT_NE(readAll(dir.filePath("log2").toStdString()).find("another vorblin-monitor is recording into"),
            std::string::npos);

  ASSERT_EQ(p.stop(SIGHUP), 0) << p.log();
  EXPECT_NE(p.log().find("stopping on SIGHUP"), std::string::npos) << p.log();
  const auto files = segmentFiles();
  ASSERT_EQ(files.size(), 1u) << p.log();
  EXPECT_EQ(files[0].find("/."), std::string::npos) << "temporary left: " << files[0];
  bool ok = false;
  EXPECT_GT(decode(files[0], &ok).size(), 44100u);
  EXPECT_TRUE(ok);
  const std::string day = files[0].substr(out.size() + 4, 10);
  struct stat st {};
  ASSERT_EQ(::stat((out + "/c7/timeline-" + day + ".png").c_str(), &st), 0) << p.log();
  EXPECT_GT(st.st_size, 0);
}

}  // namespace
}  // namespace vorblin::monitor

namespace vorblin::monitor {
namespace {

using test_support::toneShare;

// A named microphone that is unplugged while the server runs, and plugged in
// again: the server must not move the stream to the other microphone (its
// tone never appears in the colony's files); the loss is logged once and
// splits the recording; the monitor returns to its own device within about a
// second of its return.
TEST_F(MonitorWithSound, ANamedSourceThatGoesAwayIsLostAndComesBackNeverAnother) {
  QString index;
  const auto loadHive = [&] {
    index.clear();
    const bool ok = pulse.run(
        "pactl", {"load-module", "module-sine-source", "source_name=hive7", "rate=44100", "frequency=1000"}, &index);
    index = index.trimmed();
    return ok;
  };
  // The other microphone is the default input: where a moved stream goes.
  ASSERT_TRUE(
      pulse.run("pactl", {"load-module", "module-sine-source", "source_name=other", "rate=44100", "frequency=250"}));
  ASSERT_TRUE(pulse.run("pactl", {"set-default-source", "other"}));
  ASSERT_TRUE(loadHive());
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--segment", "2s", "--device", "hive7"},
                      dir.filePath("log").toStdString()));
  ASSERT_TRUE(p.waitForLog("listening to the input device 'hive7'", 10)) << p.log();
  ASSERT_TRUE(waitForSegments(0, 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(pulse.run("pactl", {"unload-module", index}));  // unplugged
  ASSERT_TRUE(p.waitForLog("taken as lost", 5)) << p.log();
  // Plugged in again a second later, as a hand replugs it: the tries after
  // 0.25, 0.75 and 1.75 s find it within about a second of its return.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(loadHive());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.waitForLog("is back", 10)) << p.log();
  const double backAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  const std::string log = p.log();
  EXPECT_EQ(log.find("taken as lost"), log.rfind("taken as lost")) << log;
  EXPECT_LT(backAfter, 1.5) << log;

  // Every stretch of every file is the colony's own 1000 Hz tone.
  const auto files = segmentFiles();
  ASSERT_GE(files.size(), 3u) << log;
  std::size_t stretches = 0;
  for (const auto& file : files) {
    bool ok = false;
    const auto samples = decode(file, &ok);
    ASSERT_TRUE(ok) << file;
    for (std::size_t at = 0; at + 4410 <= samples.size(); at += 4410, ++stretches) {
      EXPECT_LT(toneShare(samples, at, 4410, 250, 44100), 0.01) << file << " at " << at << "\n" << log;
      EXPECT_GT(toneShare(samples, at, 4410, 1000, 44100), 0.9) << file << " at " << at;
    }
  }
  EXPECT_GE(stretches, 40u) << log;  // about 5 s of the colony's sound, before and after
}

// The colony's source, named on the command line, is the server's default
// input when the monitor opens it; then another microphone becomes the
// default (plugged in, or chosen in a mixer). The monitor stays on its source:
// nothing is lost and no file holds the other microphone's sound.
TEST_F(MonitorWithSound, ANamedSourceThatIsTheDefaultStaysWhenTheDefaultChanges) {
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 30));
  ASSERT_TRUE(pulse.play(tone, 50));
  const std::string colonySource = std::string(PulseServer::kSinkName) + ".monitor";
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--segment", "2s", "--device", colonySource},
                      dir.filePath("log").toStdString()));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
  ASSERT_TRUE(waitForSegments(0, 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(
      pulse.run("pactl", {"load-module", "module-sine-source", "source_name=other", "rate=44100", "frequency=250"}));
  ASSERT_TRUE(pulse.run("pactl", {"set-default-source", "other"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  const std::string log = p.log();
  EXPECT_EQ(log.find("taken as lost"), std::string::npos) << log;
  for (const auto& row : eventRows(out + "/c7")) EXPECT_NE(row.rfind("device-lost", 0), 0u) << row;

  const auto files = segmentFiles();
  ASSERT_GE(files.size(), 2u) << log;
  std::size_t stretches = 0;
  for (const auto& file : files) {
    bool ok = false;
    const auto samples = decode(file, &ok);
    ASSERT_TRUE(ok) << file;
    for (std::size_t at = 0; at + 4410 <= samples.size(); at += 4410, ++stretches)
      EXPECT_LT(toneShare(samples, at, 4410, 250, 44100), 0.01) << file << " at " << at;
  }
  EXPECT_GE(stretches, 40u) << log;  // about 5 s of the colony's sound, before and after the change
}

}  // namespace
}  // namespace vorblin::monitor
