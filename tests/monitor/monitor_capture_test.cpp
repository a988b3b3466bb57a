// The monitor's capture supervisor against a scripted streaming device: the
// samples reach the feed on the device's own thread without an event loop;
// a lost device splits the recording and is tried again on a doubling
// schedule; a named device is that device or nothing; a move of the default
// input splits the recording; every outcome is reported.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture/input_watch.h"
#include "monitor/feed.h"
#include "monitor/monitor_run.h"
#include "support/events.h"

namespace vorblin::monitor {
namespace {

using namespace std::chrono_literals;
using Kind = CaptureOutcome::Kind;

// The sound system as the test scripts it: a list of device names that the
// test changes, and at most one open stream, whose sink the test feeds.
struct Script {
  std::mutex mutex;
  std::vector<std::string> names{"default-mic", "hive-7"};
  std::vector<std::string> openedNames;        // every stream opened, by device name
  std::vector<std::uint32_t> askedFragmentMs;  // what each open's sink asked for
  StreamSink* sink = nullptr;
  WaveInHandle handle;
  std::uint64_t nextHandle = 1;
  bool started = false;
  int opens = 0;
  bool refuseOpen = false;    // every open fails
  bool libraryStuck = false;  // what the device's stuck() answers

  // From a thread of the test's: the device delivers.
  void deliver(const std::vector<Sample>& samples) {
    std::lock_guard lock(mutex);
    if (sink != nullptr && started) sink->samples(handle, samples.data(), samples.size());
  }
  void fail() {
    std::lock_guard lock(mutex);
    if (sink != nullptr) sink->event(handle, StreamEvent{StreamEvent::Kind::Failed, {}});
  }
  void move(const std::string& to) {
    std::lock_guard lock(mutex);
    if (sink != nullptr) sink->event(handle, StreamEvent{StreamEvent::Kind::Moved, to});
  }
  void drop(std::uint64_t count) {
    std::lock_guard lock(mutex);
    if (sink != nullptr) sink->lost(handle, count);
  }
  bool open() {
    std::lock_guard lock(mutex);
    return sink != nullptr;
  }
};

class ScriptedStreams final : public WaveInDevice {
 public:
  explicit ScriptedStreams(Script& script) : script_(script) {}
  unsigned numDevs() override { return static_cast<unsigned>(deviceNames().size()); }
  std::vector<std::string> deviceNames() override {
    std::lock_guard lock(script_.mutex);
    return script_.names;
  }
  MMResult queryFormat(unsigned, const PcmWaveFormat&) override { return kMMSysErrNoError; }
  MMResult open(WaveInHandle& handle, unsigned, const PcmWaveFormat&, WaveInNoticeReceiver*) override {
    handle = {};
    return kMMSysErrNotSupported;
  }
  MMResult openStream(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat&, StreamSink* sink) override {
    std::lock_guard lock(script_.mutex);
    handle = {};
    if (script_.refuseOpen) return kMMSysErrNoDriver;
    if (deviceId >= script_.names.size() || script_.sink != nullptr) return kMMSysErrBadDeviceId;
    script_.sink = sink;
    script_.handle = handle = WaveInHandle{script_.nextHandle++};
    script_.openedNames.push_back(script_.names[deviceId]);
    script_.askedFragmentMs.push_back(sink->fragmentMs());
    ++script_.opens;
    return kMMSysErrNoError;
  }
  MMResult prepareHeader(WaveInHandle, WaveHeader*, std::uint32_t) override { return kMMSysErrNotSupported; }
  MMResult addBuffer(WaveInHandle, WaveHeader*, std::uint32_t) override { return kMMSysErrNotSupported; }
  MMResult start(WaveInHandle) override {
    std::lock_guard lock(script_.mutex);
    script_.started = true;
    return kMMSysErrNoError;
  }
  MMResult reset(WaveInHandle) override {
    std::lock_guard lock(script_.mutex);
    script_.started = false;
    return kMMSysErrNoError;
  }
  MMResult unprepareHeader(WaveInHandle, WaveHeader*, std::uint32_t) override { return kMMSysErrNotSupported; }
  MMResult close(WaveInHandle) override {
    std::lock_guard lock(script_.mutex);
    script_.sink = nullptr;
    return kMMSysErrNoError;
  }
  bool stuck() override {
    std::lock_guard lock(script_.mutex);
    return script_.libraryStuck;
  }

 private:
  Script& script_;
};

struct Fixture {
  explicit Fixture(std::string device = {}) {
    settings.deviceName = std::move(device);
    settings.silenceMs = 300;
    settings.retryFirstMs = 40;
    settings.retryCeilingMs = 160;
    settings.watchMs = 10;
  }
  void make() {
    capture = std::make_unique<MonitorCapture>(
        settings, [this] { return std::make_unique<ScriptedStreams>(script); }, feed,
        [this](const std::string& line) { logLines.push_back(line); });
    capture->setOutcomeHandler([this](const CaptureOutcome& o) { outcomes.push_back(o); });
  }
  // Runs the watch until `done` holds; false after `limit`.
  template <class F>
  bool watchUntil(F done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      capture->watch();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void watchFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      capture->watch();
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& o : outcomes) out.push_back(o.kind);
    return out;
  }
  // Reads everything in the feed: the samples, and the breaks as markers.
  std::vector<int> drain() {
    std::vector<int> out;
    std::vector<Sample> buffer(4096);
    for (;;) {
      std::optional<CaptureFeed::Break> brk;
      const std::size_t n = feed.read(buffer.data(), buffer.size(), brk);
      if (brk) {
        out.push_back(brk->deviceGap ? -1 : -2);
        continue;
      }
      if (n == 0) return out;
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  Script script;
  MonitorCapture::Settings settings;
  CaptureFeed feed{1 << 16};
  std::vector<std::string> logLines;
  std::vector<CaptureOutcome> outcomes;
  std::unique_ptr<MonitorCapture> capture;
};

TEST(MonitorLiveCapture, SamplesReachTheFeedFromTheDeviceThreadWithoutAnEventLoop) {
  Fixture f;
  f.make();
  f.capture->start();
  ASSERT_TRUE(f.script.open());
  // Delivered from another thread while this one runs no event loop at all.
  std::thread device([&] {
    for (Sample v = 1; v <= 3; ++v) f.script.deliver(std::vector<Sample>(100, v));
  });
  device.join();
  EXPECT_EQ(f.feed.backlog(), 300u);
  EXPECT_EQ(f.capture->samplesCaptured(), 300u);
  const auto got = f.drain();
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[299], 3);
  ASSERT_EQ(f.kinds(), std::vector<Kind>{Kind::Opened});
  EXPECT_EQ(f.outcomes[0].device, "default-mic");
  f.capture->stop();
}

// The fragment the monitor asks of the device reaches the device through
// the supervisor, whose own sink stands between them.
TEST(MonitorLiveCapture, TheDeviceIsAskedForTheMonitorsFragment) {
  for (const std::uint32_t ms : {0u, 250u}) {
    Fixture f;
    f.settings.fragmentMs = ms;
    f.make();
    f.capture->start();
    ASSERT_TRUE(f.script.open());
    EXPECT_EQ(f.script.askedFragmentMs, std::vector<std::uint32_t>{ms});
    f.capture->stop();
  }
}

// A named device that goes away is a loss: logged once, split, tried again
// by its name only; while it is away nothing is opened, not even the
// default input; when it is back the same device records again, and the
// gap is reported.
TEST(MonitorLiveCapture, ANamedDeviceIsThatDeviceOrNothing) {
  Fixture f("hive-7");
  f.make();
  f.capture->start();
  ASSERT_TRUE(f.script.open());
  f.script.deliver(std::vector<Sample>(64, 7));
  {
    std::lock_guard lock(f.script.mutex);
    f.script.names = {"default-mic"};  // unplugged
  }
  f.script.fail();
  ASSERT_TRUE(f.watchUntil([&] { return !f.capture->isOpen(); }));
  // Several tries while it is away: none opens anything.
  f.watchFor(500ms);
  EXPECT_EQ(f.script.opens, 1);
  EXPECT_FALSE(f.capture->isOpen());
  {
    std::lock_guard lock(f.script.mutex);
    f.script.names = {"default-mic", "hive-7"};  // plugged in again
  }
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.watchUntil([&] { return f.capture->isOpen(); }));
  // The schedule never waits longer than its ceiling.
  EXPECT_LT(std::chrono::steady_clock::now() - back, 400ms);
  f.script.deliver(std::vector<Sample>(64, 8));
  ASSERT_TRUE(f.watchUntil([&] { return f.kinds().size() >= 3; }));
  EXPECT_EQ(f.script.openedNames, (std::vector<std::string>{"hive-7", "hive-7"}));
  EXPECT_EQ(f.kinds(), (std::vector<Kind>{Kind::Opened, Kind::Lost, Kind::Back}));
  EXPECT_EQ(f.outcomes[1].reason, "the device went away");
  EXPECT_EQ(f.outcomes[2].device, "hive-7");
  EXPECT_GT(f.outcomes[2].samples, 0u);
  // The samples before and after, with the split between them.
  std::vector<int> expected(64, 7);
  expected.push_back(-1);
  expected.insert(expected.end(), 64, 8);
  EXPECT_EQ(f.drain(), expected);
  std::size_t lostLines = 0;
  for (const auto& line : f.logLines) lostLines += line.find("taken as lost") != std::string::npos;
  EXPECT_EQ(lostLines, 1u);
  f.capture->stop();
}

TEST(MonitorLiveCapture, SilenceIsALossAndAMoveOfTheDefaultInputSplitsTheRecording) {
  Fixture f;
  f.make();
  f.capture->start();
  f.script.deliver(std::vector<Sample>(10, 1));
  f.script.move("other-mic");
  f.script.deliver(std::vector<Sample>(10, 2));
  f.script.drop(5);
  ASSERT_TRUE(f.watchUntil([&] { return f.kinds().size() >= 3; }));
  EXPECT_EQ(f.kinds(), (std::vector<Kind>{Kind::Opened, Kind::SamplesLost, Kind::Moved}));
  EXPECT_EQ(f.outcomes[1].samples, 5u);
  EXPECT_EQ(f.outcomes[2].device, "other-mic");
  std::vector<int> expected(10, 1);
  expected.push_back(-1);
  expected.insert(expected.end(), 10, 2);
  expected.push_back(-2);  // the drop
  EXPECT_EQ(f.drain(), expected);
  // Nothing more comes: after the silence time the input is taken as lost.
  ASSERT_TRUE(f.watchUntil([&] { return f.kinds().size() >= 4; }));
  EXPECT_EQ(f.kinds().back(), Kind::Lost);
  EXPECT_EQ(f.outcomes.back().reason, "no sound for 0.30 s");
  f.capture->stop();
}

TEST(MonitorRetrySchedule, DoublesFromTheFirstWaitUpToTheCeiling) {
  struct Case {
    int first, ceiling;
    std::vector<int> waits;  // after begin() and each failed try
  };
  const std::vector<Case> cases = {
      {250, 5000, {250, 500, 1000, 2000, 4000, 5000, 5000}},
      {2000, 2000, {2000, 2000, 2000}},
      {300, 100, {300, 300}},  // a ceiling below the first wait is the first wait
  };
  for (const auto& c : cases) {
    RetrySchedule schedule{std::chrono::milliseconds(c.first), std::chrono::milliseconds(c.ceiling)};
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    schedule.begin(t0);
    auto now = t0;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(schedule.wait().count(), c.waits[i]) << c.first << " try " << i;
      EXPECT_FALSE(schedule.due(now + schedule.wait() - 1ms));
      now += schedule.wait();
      EXPECT_TRUE(schedule.due(now));
      schedule.failed(now);
    }
  }
}

// A sound library that stays stuck: after a failed open the capture gives
// up once (the program then ends with a failure, for its service manager to
// start it afresh); a device that only fails to open is tried again and
// again without giving up.
TEST(MonitorLiveCapture, GivesUpOnceOnlyWhenTheSoundLibraryIsStuck) {
  for (const bool stuck : {true, false}) {
    Fixture f;
    f.script.refuseOpen = true;
    f.script.libraryStuck = stuck;
    f.make();
    int gaveUp = 0;
    f.capture->setGiveUp([&] { ++gaveUp; });
    f.capture->start();
    f.watchFor(600ms);
    if (stuck) {
      EXPECT_EQ(gaveUp, 1);
      ASSERT_FALSE(f.logLines.empty());
      EXPECT_NE(f.logLines.back().find("the sound library has not answered for 60 s"), std::string::npos)
          << f.logLines.back();
    } else {
      EXPECT_EQ(gaveUp, 0);
      EXPECT_TRUE(std::none_of(f.logLines.begin(), f.logLines.end(),
                               [](const std::string& l) { return l.find("has not answered") != std::string::npos; }));
    }
    f.capture->stop();
  }
}

}  // namespace
}  // namespace vorblin::monitor

namespace vorblin::monitor {
namespace {

// A named device that was the default input when it was opened (device 0,
// which follows the server's default): when the server moves the stream to
// its new default, nothing of that source is taken; the device is lost and
// opened again by its name.
TEST(MonitorLiveCapture, ANamedDeviceMovedByTheServerIsLostNotFollowed) {
  Fixture f("hive-7");
  {
    std::lock_guard lock(f.script.mutex);
    f.script.names = {"hive-7", "default-mic"};  // hive-7 is the default now
  }
  f.make();
  f.capture->start();
  ASSERT_TRUE(f.script.open());
  f.script.deliver(std::vector<Sample>(32, 7));
  {
    std::lock_guard lock(f.script.mutex);
    f.script.names = {"default-mic", "hive-7"};  // the server's default changed
  }
  f.script.move("default-mic");
  f.script.deliver(std::vector<Sample>(32, 9));  // the other microphone's sound
  ASSERT_TRUE(f.watchUntil([&] { return f.kinds().size() >= 2; }));
  EXPECT_EQ(f.kinds(), (std::vector<Kind>{Kind::Opened, Kind::Lost}));
  EXPECT_EQ(f.outcomes[1].reason, "the sound server moved its stream to another source");
  ASSERT_TRUE(f.watchUntil([&] { return f.capture->isOpen(); }));
  f.script.deliver(std::vector<Sample>(32, 8));
  ASSERT_TRUE(f.watchUntil([&] { return f.kinds().size() >= 3; }));
  EXPECT_EQ(f.kinds().back(), Kind::Back);
  EXPECT_EQ(f.script.openedNames, (std::vector<std::string>{"hive-7", "hive-7"}));
  std::vector<int> expected(32, 7);
  expected.push_back(-1);
  expected.insert(expected.end(), 32, 8);
  EXPECT_EQ(f.drain(), expected);
  f.capture->stop();
}

// While the stream records without trouble the watch looks seldom (a
// silent stall is noticed only at a look), but a stream that fails wakes it
// at once, and so do the first samples after the reopen: the loss and the
// return are reported within a turn of the event loop, not a look later.
TEST(MonitorLiveCapture, AFailureWakesTheWatchThatLooksSeldomWhileRecording) {
  Fixture f;
  f.settings.watchMs = 20;
  f.settings.steadyWatchMs = 60000;
  f.make();
  f.capture->start();
  ASSERT_TRUE(f.script.open());
  std::atomic<bool> delivering{true};
  std::thread device([&] {
    while (delivering) {
      f.script.deliver(std::vector<Sample>(64, 1));
      std::this_thread::sleep_for(5ms);
    }
  });
  // The first samples' wake and the look after it: the steady interval.
  test_support::runEventsUntil([] { return false; }, 200);
  delivering = false;
  device.join();
  // Silent for more than twice the stall time: no look, so no loss yet.
  test_support::runEventsUntil([] { return false; }, 700);
  EXPECT_EQ(f.kinds(), std::vector<Kind>{Kind::Opened});

  const auto failed = std::chrono::steady_clock::now();
  f.script.fail();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return f.kinds().size() >= 2; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - failed, 1000ms);
  EXPECT_EQ(f.kinds()[1], Kind::Lost);
  // Not open: the quick looks try again after the first wait.
  ASSERT_TRUE(test_support::runEventsUntil([&] { return f.script.open(); }, 5000));
  const auto came = std::chrono::steady_clock::now();
  f.script.deliver(std::vector<Sample>(64, 2));
  ASSERT_TRUE(test_support::runEventsUntil([&] { return f.kinds().size() >= 3; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - came, 1000ms);
  EXPECT_EQ(f.kinds()[2], Kind::Back);
  f.capture->stop();
}

}  // namespace
}  // namespace vorblin::monitor
