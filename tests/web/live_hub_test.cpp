/*
 * Runs a monitor's LiveFeed and a LiveHub in one process, joined through a socket path in a
 * temporary directory, and reads what the hub's viewers receive as event text. The feed publishes
 * magnitude blocks, the hub paints them into rows and hands batches to each viewer. Delivery takes
 * real time, so the tests poll with time limits instead of expecting results at once.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <thread>

#include "display/colour_scale.h"
#include "monitor/live_feed.h"
#include "web/live.h"

namespace vorblin::web {
namespace {

// Events of other names are taken and thrown away while waiting, so callers must ask for events in
// the order they arrive. An empty string means that the time ran out.
std::string takeEvent(Viewer& viewer, const std::string& name, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = viewer.take(100);
    if (text.rfind("event: " + name + "\n", 0) == 0) return text;
  }
  return {};
}

// The monitor's feed on one side, browsers' viewers on the other.
TEST(LiveHub, PaintsEverySecondBlockOfTheMonitorForEveryViewer) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/live.sock";
  monitor::LiveFeed feed({path, 256, 4}, [](const std::string&) {});
  ASSERT_TRUE(feed.listening());
  LiveHub hub;
  auto a = hub.watch("7", path);
  auto b = hub.watch("7", path);
  EXPECT_EQ(hub.viewers(), 2u);
  EXPECT_NE(takeEvent(*a, "source").find("\"live\":true"), std::string::npos);
  // Waits up to 2 s (200 times 10 ms) for the hub to connect, so that the blocks are published
  // with a reader present.
  for (int i = 0; i < 200 && feed.readers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(feed.readers(), 1u) << "one connection for the colony, whatever the number of viewers";

  MagnitudeArray m{};
  m[45] = 3000.0f;  // bin 46
  // The times are 1000, 1012, 1024, 1036, 1048 and 1060; taking every second block leaves 1000,
  // 1024 and 1048.
  for (int i = 0; i < 6; ++i) feed.publish(1000 + 12 * i, 44100, 0.5f, m);
  for (auto* viewer : {a.get(), b.get()}) {
    const std::string scale = takeEvent(*viewer, "scale");
    EXPECT_NE(scale.find("\"rate\":44100"), std::string::npos) << scale;
    // Rows of blocks 0, 2 and 4 (one per 1024 samples), painted as the window paints them.
    std::string times, rgb;
    // The three rows may come in one batch or several. Two commas in the joined list mean three
    // times have arrived.
    while (std::count(times.begin(), times.end(), ',') < 2) {
      const std::string rows = takeEvent(*viewer, "rows");
      ASSERT_FALSE(rows.empty());
      // The 5 skips the key and bracket just found, as the 7 below skips the rgb key and its
      // opening quote.
      const auto t0 = rows.find("\"t\":[") + 5;
      times += (times.empty() ? "" : ",") + rows.substr(t0, rows.find(']', t0) - t0);
      const auto r0 = rows.find("\"rgb\":\"") + 7;
      rgb += rows.substr(r0, rows.find('"', r0) - r0);
    }
    EXPECT_EQ(times, "1000,1024,1048");
    Surface bar(kColourBarWidth, kColourBarHeight);
    ColourTable table{};
    DrawColorBar(bar);
    ReadColorTable(bar, table);
    // All blocks carry the same magnitudes, so one row painted here serves as the expected value
    // for all three.
    const auto row = PaintLiveRow(m, 0.5f, 44100, table);
    const std::string one = Base64(row.data(), row.size());
    // Each batch is encoded whole; a row's 777 bytes are a whole number of
    // base64 groups, so batches join.
    EXPECT_EQ(rgb, one + one + one);
  }
  hub.unwatch("7", a);
  EXPECT_EQ(hub.viewers(), 1u);
  EXPECT_TRUE(a->closed());
  hub.stop();
  EXPECT_TRUE(b->closed()) << "stopping ends every stream";
}

TEST(LiveHub, SaysWhenNoMonitorAnswersAndAViewerThatDoesNotReadOnlyLosesItsOwnBatches) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/live.sock";
  LiveHub hub(3);
  // No feed exists yet, so the first source event must report live as false.
  auto viewer = hub.watch("7", path);
  EXPECT_NE(takeEvent(*viewer, "source").find("\"live\":false"), std::string::npos);
  // The monitor starts: the hub connects within its retry time.
  monitor::LiveFeed feed({path, 1024, 4}, [](const std::string&) {});
  EXPECT_NE(takeEvent(*viewer, "source", 5000).find("\"live\":true"), std::string::npos);
  // This viewer is never read, while the other is drained after each block.
  auto stalled = hub.watch("7", path);
  MagnitudeArray m{};
  // The ten pauses of 120 ms spread the 400 blocks over at least 1.2 s.
  for (int i = 0; i < 400; ++i) {
    feed.publish(i, 8000, 1.0f, m);
    if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(120));
    viewer->take(0);
  }
  for (int i = 0; i < 50 && hub.batchesDropped() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(stalled->dropped(), 0u);
  // The first viewer's losses are counted in too, so the check holds even if a slow machine makes
  // it drop a batch.
  EXPECT_EQ(hub.batchesDropped(), viewer->dropped() + stalled->dropped());
}

}  // namespace
}  // namespace vorblin::web
