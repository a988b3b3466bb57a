// vorblin-monitor on sound servers that the tests start: on a JACK server
// (dummy driver, no PulseAudio server) the refused rate is named with the
// --rate to use; on the server's rate it records, and when the server is
// killed and started again it resumes by itself, without aborting. On
// PipeWire (with pipewire-pulse) it resumes after the whole stack restarts.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "monitor_process.h"
#include "monitor_test_util.h"
#include "support/jack_fixture.h"
#include "support/pulse_fixture.h"

namespace vorblin::monitor {
namespace {

using test_support::decode;
using test_support::listFolder;
using test_support::Program;
using vorblin::test_support::JackServer;
using vorblin::test_support::PulseServer;

// Gives each test its own JACK server, output folder and environment. Programs are locals of the
// test bodies, so they are destroyed before the server and the folder.
class MonitorOnJack : public ::testing::Test {
 protected:
  // The server runs at 48000 Hz while the monitor's default is 44100, which is what makes the
  // first test's rate refused. A failed ASSERT here makes gtest skip the test body. PULSE_SERVER
  // names a socket that does not exist, so that no PulseAudio server on the machine can answer
  // instead of this JACK server.
  void SetUp() override {
    ASSERT_TRUE(jack.start(48000)) << jack.error().toStdString();
    out = dir.path().toStdString() + "/out";
    env = {"JACK_DEFAULT_SERVER=" + jack.name().toStdString(), "PULSE_SERVER=unix:/nonexistent"};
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
  // Waits for strictly more than `count` files: 0 means until the first one appears. Polls every
  // 50 ms and gives up with false after `seconds`.
  bool waitForSegments(std::size_t count, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (segmentFiles().size() > count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  JackServer jack;
  QTemporaryDir dir;
  std::string out;
  std::vector<std::string> env;
};

// Started without --rate, the monitor asks for 44100 Hz.
TEST_F(MonitorOnJack, ARefusedRateIsNamedWithTheRateToUse) {
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7"}, dir.filePath("log").toStdString(), env));
  ASSERT_TRUE(p.waitForLog("--rate 48000", 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));  // one retry: not logged again
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  const std::string log = p.log();
  EXPECT_NE(log.find("records at 48000 Hz only, not at 44100 Hz"), std::string::npos) << log;
  // The first and last match being at the same place means that the text occurs exactly once.
  EXPECT_EQ(log.find("--rate 48000"), log.rfind("--rate 48000")) << "logged more than once:\n" << log;
}

// Two-second segments make new files appear quickly, so a growing file count can serve as the sign
// that sound is arriving.
TEST_F(MonitorOnJack, ResumesByItselfAfterTheServerRestarts) {
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--rate", "48000", "--device", "system", "--segment", "2s"},
                      dir.filePath("log").toStdString(), env));
  ASSERT_TRUE(p.waitForLog("listening to the input device 'system' at 48000 Hz", 10)) << p.log();
  ASSERT_TRUE(waitForSegments(0, 10)) << p.log();
  // Longer than one segment, so recording has passed a segment boundary before the server dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  jack.kill();
  ASSERT_TRUE(p.waitForLog("taken as lost", 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(jack.restart()) << jack.error().toStdString();
  ASSERT_TRUE(p.waitForLog("is back", 20)) << p.log();
  // Counted only after "is back", so files from before the outage cannot satisfy the wait that
  // follows.
  const std::size_t before = segmentFiles().size();
  ASSERT_TRUE(waitForSegments(before, 15)) << "no sound after the server came back\n" << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(p.stop(SIGTERM), 0) << "the monitor did not end normally\n" << p.log();

  // Read after the monitor has exited, when no file is still being written. decode sets `ok` only
  // if the sample count equals the header's and there is one channel, so a segment cut off by the
  // kill must still be a complete file.
  const auto files = segmentFiles();
  ASSERT_GE(files.size(), 3u) << p.log();
  std::size_t samples = 0;
  for (const auto& file : files) {
    bool ok = false;
    int rate = 0;
    samples += decode(file, &ok, &rate).size();
    EXPECT_TRUE(ok) << file;
    EXPECT_EQ(rate, 48000) << file;
  }
  // 4 * 48000 = 192000 samples, four seconds. The two pauses of 2.5 s alone allow about five,
  // which leaves room for start-up and for the sound lost around the kill.
  EXPECT_GT(samples, 4u * 48000) << p.log();
}

// Same course as the JACK restart, but at the default rate and with a tone playing as the sound to
// record.
TEST(MonitorOnPipeWire, ResumesByItselfAfterTheWholeStackRestarts) {
  PulseServer pipewire;
  ASSERT_TRUE(pipewire.start(PulseServer::Kind::PipeWire)) << pipewire.error().toStdString();
  QTemporaryDir dir;
  const std::string out = dir.path().toStdString() + "/out";
  const QString tone = pipewire.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pipewire.makeTone(tone, 250, 44100, 60));
  ASSERT_TRUE(pipewire.play(tone, 100));
  // Counts by the same rule as segmentFiles above, without building paths.
  const auto segments = [&] {
    std::size_t n = 0;
    for (const auto& day : listFolder(out + "/c7"))
      if (day.find('.') == std::string::npos) n += listFolder(out + "/c7/" + day, /*hidden=*/true).size();
    return n;
  };
  const auto waitForMore = [&](std::size_t count, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (segments() > count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Declared after the server and the folder, so it is destroyed before them, also when an ASSERT
  // leaves the test early.
  Program p;
  // The variables of the fixture (XDG_RUNTIME_DIR, PULSE_SERVER) reach the
  // monitor through the environment.
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--segment", "2s"}, dir.filePath("log").toStdString()));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();
  ASSERT_TRUE(waitForMore(0, 10)) << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  pipewire.kill();
  ASSERT_TRUE(p.waitForLog("taken as lost", 10)) << p.log();
  ASSERT_TRUE(pipewire.restart()) << pipewire.error().toStdString();
  // Playback ended with the killed stack, so the tone has to be started again.
  ASSERT_TRUE(pipewire.play(tone, 100));
  ASSERT_TRUE(p.waitForLog("is back", 20)) << p.log();
  const std::size_t before = segments();
  ASSERT_TRUE(waitForMore(before, 15)) << "no sound after PipeWire came back\n" << p.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  const std::string log = p.log();
  // One outage may give only one such line, however many attempts to reconnect it takes.
  EXPECT_EQ(log.find("taken as lost"), log.rfind("taken as lost")) << "logged more than once:\n" << log;
}

}  // namespace
}  // namespace vorblin::monitor
