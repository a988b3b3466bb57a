// Waking a lost device's retry early: a notice that the device may be back
// makes the capture try at once instead of at the schedule's next try; and
// the PulseAudio watch that gives such notices sees a server come back and a
// source plugged in.
#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <thread>

#include "capture/input_watch.h"
#include "capture/pulse_return_watch.h"
#include "monitor/feed.h"
#include "monitor/monitor_run.h"
#include "support/pulse_fixture.h"

namespace vorblin::monitor {
namespace {

using namespace std::chrono_literals;

TEST(MonitorRetrySchedule, AWakeMakesTheNextTryNowAndStartsTheWaitsAgain) {
  RetrySchedule schedule{250ms, 5000ms};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  schedule.begin(t0);
  auto now = t0;
  for (int i = 0; i < 6; ++i) {
    now += schedule.wait();
    schedule.failed(now);
  }
  ASSERT_EQ(schedule.wait(), 5000ms);
  now += 100ms;
  EXPECT_FALSE(schedule.due(now));
  schedule.wake(now);
  EXPECT_TRUE(schedule.due(now));
  schedule.failed(now);
  EXPECT_EQ(schedule.wait(), 500ms);
}

// No device at all (every open fails): the tries are counted by the
// factory. The schedule alone would try again only after a minute.
TEST(MonitorLiveCapture, ANoticeThatTheDeviceMayBeBackTriesAtOnce) {
  for (const bool withNotice : {false, true}) {
    MonitorCapture::Settings settings;
    settings.retryFirstMs = 60000;
    settings.retryCeilingMs = 60000;
    settings.watchMs = 10;
    CaptureFeed feed{1 << 12};
    int tries = 0;
    bool notice = false;
    MonitorCapture capture(
        settings,
        [&]() -> std::unique_ptr<WaveInDevice> {
          ++tries;
          return nullptr;
        },
        feed, [](const std::string&) {});
    if (withNotice) capture.setReturnNotice([&] { return std::exchange(notice, false); });
    capture.start();
    ASSERT_EQ(tries, 1);
    capture.watch();
    EXPECT_EQ(tries, 1);
    notice = true;
    capture.watch();
    capture.watch();
    EXPECT_EQ(tries, withNotice ? 2 : 1) << withNotice;
    capture.stop();
  }
}

bool noticeWithin(PulseReturnWatch& watch, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (watch.takeNotice()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The watch on a private server: a notice when it connects, none while
// nothing changes, one within a second of the server's return after it was
// killed (its socket left behind) and after it was stopped cleanly (its
// socket removed), and one when a source is plugged in.
TEST(PulseReturnWatch, SeesTheServerComeBackAndASourcePluggedIn) {
  test_support::PulseServer pulse;
  if (!pulse.start()) GTEST_SKIP() << "no private PulseAudio server: " << pulse.error().toStdString();
  PulseReturnWatch watch;
  ASSERT_TRUE(watch.active());
  EXPECT_TRUE(noticeWithin(watch, 2000ms));
  EXPECT_FALSE(noticeWithin(watch, 300ms));
  for (const bool clean : {false, true}) {
    if (clean) {
      // SIGTERM: the server removes its socket as it ends.
      std::ifstream pidFile((pulse.runtimeDir() + "/pid").toStdString());
      pid_t pid = 0;
      ASSERT_TRUE(pidFile >> pid);
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      pulse.kill();
    }
    std::this_thread::sleep_for(1500ms);
    (void)watch.takeNotice();  // whatever the server said as it went
    const auto restart = std::chrono::steady_clock::now();
    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    // The restart itself waits until the server answers.
    ASSERT_TRUE(noticeWithin(watch, 1000ms)) << (clean ? "after a clean exit" : "after a kill");
    EXPECT_LT(std::chrono::steady_clock::now() - restart, 3000ms);
  }
  std::this_thread::sleep_for(300ms);
  (void)watch.takeNotice();
  ASSERT_TRUE(pulse.run("pactl", {"load-module", "module-null-source", "source_name=hive9"}));
  EXPECT_TRUE(noticeWithin(watch, 1000ms));
}

}  // namespace
}  // namespace vorblin::monitor
