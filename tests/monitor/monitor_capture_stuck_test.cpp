// The monitor's capture when the sound library stays stuck: after a failed
// open on a stuck library it gives up once (the program then ends with a
// failure, for its service manager to start it afresh); a device that only
// fails to open is tried again and again without giving up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor/feed.h"
#include "monitor/monitor_run.h"
#include "support/events.h"
#include "support/fake_wave_in.h"

namespace vorblin::monitor {
namespace {

using vorblin::test_support::FakeWaveIn;

TEST(MonitorLiveCapture, GivesUpOnceOnlyWhenTheSoundLibraryIsStuck) {
  for (const bool stuck : {true, false}) {
    CaptureFeed feed(1 << 16);
    std::vector<std::string> lines;
    MonitorCapture::Settings settings;
    settings.retryFirstMs = 50;
    settings.retryCeilingMs = 50;
    int opens = 0;
    MonitorCapture capture(
        settings,
        [&] {
          ++opens;
          auto device = std::make_unique<FakeWaveIn>();
          device->failWith(FakeWaveIn::Op::Open, kMMSysErrNoDriver);
          device->libraryStuck = stuck;
          return std::unique_ptr<WaveInDevice>(std::move(device));
        },
        feed, [&](const std::string& line) { lines.push_back(line); });
    int gaveUp = 0;
    capture.setGiveUp([&] { ++gaveUp; });
    capture.start();
    vorblin::test_support::runEventsUntil([&] { return gaveUp > 0 || opens >= 6; }, 5000);
    vorblin::test_support::runEventsUntil([] { return false; }, 300);  // no second give-up
    if (stuck) {
      EXPECT_EQ(gaveUp, 1);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find("the sound library has not answered for 60 s"), std::string::npos) << lines.back();
      EXPECT_LE(opens, 3) << "tried again after giving up";
    } else {
      EXPECT_EQ(gaveUp, 0);
      EXPECT_GE(opens, 6);
    }
    capture.stop();
  }
}

}  // namespace
}  // namespace vorblin::monitor
