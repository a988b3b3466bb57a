// The capture operations against the scriptable device: failure boxes, the
// format and header fields, the order of the device calls, one block queued
// at a time, closing with a block queued, and notices that arrive when no
// capture is open or after the capture was reopened.
#include <gtest/gtest.h>
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "analysis/block_analysis.h"
#include "capture/capture.h"
#include "capture/capture_pipeline.h"
#include "support/events.h"
#include "support/fake_wave_in.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::FakeWaveIn;
using test_support::RecordedDialogs;
using Op = FakeWaveIn::Op;

// The window's pipeline on the fake device: every notice runs the block
// analysis.
struct Rig {
  RecordedDialogs dialogs;
  FakeWaveIn device;
  CapturePipeline pipeline{device, dialogs};
  AnalysisState& state = pipeline.state();
  Capture& capture = pipeline.capture();
  std::vector<BlockId> analysed;  // the block each handled notice analysed

  Rig() {
    pipeline.setAfterBlock([this](BlockId b) { analysed.push_back(b); });
  }
  Rig(const Rig&) = delete;

  const WaveHeader* header(BlockId b) const { return capture.header(b); }
  std::vector<const WaveHeader*> queued() const { return device.queued(); }
  std::vector<Op> opsSince(std::size_t first) const {
    auto all = device.ops();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }
};

using test_support::dispatchNotices;

const std::vector<Op> kOpenOps = {Op::NumDevs, Op::QueryFormat, Op::Open, Op::PrepareHeader, Op::PrepareHeader};

TEST(CaptureOpen, ShowsEachDeviceFailureInTableOrderAndCarriesOn) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    QStringList texts;
    bool deviceOpens;
  };
  const std::vector<Case> cases = {
      {"no device",
       [](Rig& r) { r.device.deviceCount = 0; },
       {kNoRecordingDevice, kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed},
       false},
      {"format refused",
       [](Rig& r) { r.device.acceptsFormat = [](const PcmWaveFormat& f) { return f.nSamplesPerSec != 44100; }; },
       {kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed},
       false},
      {"open fails",
       [](Rig& r) { r.device.failWith(Op::Open, kMMSysErrAllocated); },
       {kOpenFailed, kPrepareFailed, kPrepareFailed},
       false},
      {"first preparation fails",
       [](Rig& r) {
         r.device.failIf = [&r](const FakeWaveIn::Call& c) {
           return c.op == Op::PrepareHeader && c.headerSeen.lpData == r.state.BufferA.data() ? kMMSysErrNoMem : 0;
         };
       },
       {kPrepareFailed},
       true},
      {"second preparation fails",
       [](Rig& r) {
         r.device.failIf = [&r](const FakeWaveIn::Call& c) {
           return c.op == Op::PrepareHeader && c.headerSeen.lpData == r.state.BufferB.data() ? kMMSysErrNoMem : 0;
         };
       },
       {kPrepareFailed},
       true},
      {"everything works", [](Rig&) {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.script(r);
    r.capture.OpenCapture(44100);

    EXPECT_EQ(r.dialogs.messageTexts(), c.texts);
    for (const auto& box : r.dialogs.messageBoxes) EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(r.device.ops(), kOpenOps);
    EXPECT_TRUE(r.capture.isOpen());
    EXPECT_EQ(r.capture.handle().isNone(), !c.deviceOpens);
    ASSERT_NE(r.header(BlockId::A), nullptr);
    ASSERT_NE(r.header(BlockId::B), nullptr);

    // Recording goes on (or, without a device, every call fails without a
    // word) and closing releases the headers either way.
    const std::size_t before = r.device.calls.size();
    r.capture.StartCapture();
    r.capture.QueueBlock(BlockId::B);
    r.capture.CloseCapture();
    EXPECT_EQ(r.opsSince(before), (std::vector<Op>{Op::AddBuffer, Op::Start, Op::AddBuffer, Op::Start, Op::Reset,
                                                   Op::UnprepareHeader, Op::UnprepareHeader, Op::Close}));
    if (!c.deviceOpens) {
      for (std::size_t i = before; i < r.device.calls.size(); ++i)
        EXPECT_EQ(r.device.calls[i].result, kMMSysErrInvalHandle) << "call " << i;
    }
    EXPECT_FALSE(r.capture.isOpen());
    EXPECT_EQ(r.header(BlockId::A), nullptr);
    EXPECT_EQ(r.header(BlockId::B), nullptr);
    EXPECT_TRUE(r.device.openHandle().isNone());
    r.dialogs.messageBoxes.clear();
    dispatchNotices();
    EXPECT_EQ(r.dialogs.messageBoxes.size(), 0u);
  }
}

TEST(CaptureOpen, FillsTheFormatAndBothHeaders) {
  struct Case {
    std::uint32_t rate, bytesPerSecond;
  };
  for (const Case c : {Case{44100, 88200}, Case{32075, 64150}, Case{6000, 12000}}) {
    SCOPED_TRACE(c.rate);
    Rig r;
    r.capture.OpenCapture(c.rate);
    ASSERT_EQ(r.device.ops(), kOpenOps);
    for (int i : {1, 2}) {
      const auto& call = r.device.calls[i];
      EXPECT_EQ(call.deviceId, 0u);
      EXPECT_EQ(call.format.wFormatTag, 1);
      EXPECT_EQ(call.format.nChannels, 1);
      EXPECT_EQ(call.format.nSamplesPerSec, c.rate);
      EXPECT_EQ(call.format.nAvgBytesPerSec, c.bytesPerSecond);
      EXPECT_EQ(call.format.nBlockAlign, 2);
      EXPECT_EQ(call.format.wBitsPerSample, 16);
    }
    const SampleBuffer* buffers[] = {&r.state.BufferA, &r.state.BufferB};
    const WaveHeader* headers[] = {r.header(BlockId::A), r.header(BlockId::B)};
    for (int i : {0, 1}) {
      const auto& prep = r.device.calls[3 + i];
      EXPECT_EQ(prep.handle, r.capture.handle());
      EXPECT_EQ(prep.header, headers[i]);
      EXPECT_EQ(prep.headerSize, 32u);
      EXPECT_EQ(prep.headerSeen.lpData, buffers[i]->data());
      EXPECT_EQ(prep.headerSeen.dwBufferLength, 1024u);
      EXPECT_EQ(prep.headerSeen.dwBytesRecorded, 0u);
      EXPECT_EQ(prep.headerSeen.dwUser, 0u);
      EXPECT_EQ(prep.headerSeen.dwFlags, 0u);
      EXPECT_EQ(prep.headerSeen.dwLoops, 1u);
    }
  }
}

TEST(CaptureRecording, KeepsExactlyOneBlockQueuedAndAlternates) {
  Rig r;
  r.capture.OpenCapture(44100);
  r.state.FillingB = true;  // left over from an earlier capture
  std::size_t mark = r.device.calls.size();
  r.capture.StartCapture();
  EXPECT_FALSE(r.state.FillingB);
  EXPECT_EQ(r.opsSince(mark), (std::vector<Op>{Op::AddBuffer, Op::Start}));
  EXPECT_EQ(r.queued(), std::vector<const WaveHeader*>{r.header(BlockId::A)});
  EXPECT_TRUE(r.device.running());

  // Each block comes back with its own samples; the handler queues the other
  // block and analyses the returned one, whose recorded half now holds them.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const BlockId back = i % 2 == 0 ? BlockId::A : BlockId::B;
    const BlockId next = i % 2 == 0 ? BlockId::B : BlockId::A;
    const Sample value = static_cast<Sample>(1000 * (i + 1));
    mark = r.device.calls.size();
    ASSERT_TRUE(r.device.completeFront(value));
    dispatchNotices();
    ASSERT_EQ(r.analysed.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(r.analysed.back(), back);
    EXPECT_EQ(r.queued(), std::vector<const WaveHeader*>{r.header(next)});
    EXPECT_EQ(r.opsSince(mark), (std::vector<Op>{Op::AddBuffer, Op::Start}));
    const SampleBuffer& buffer = r.state.buffer(back);
    for (int k = 0; k < kTransformLength; ++k) ASSERT_EQ(buffer[k], k < kBlockSamples ? value : 0) << "cell " << k;
    EXPECT_GT(r.state.Magnitude[0], 0.0f);  // a constant block leaks into odd bins
  }
}

// Analysed on demand (as the window does), the blocks come back with the same
// bookkeeping but no transform; asked for the magnitudes, the pipeline
// analyses the last block that came back, once, and they are what analysing
// every block would have left.
TEST(CaptureRecording, OnDemandOnlyTheLastReturnedBlockIsAnalysedWhenAsked) {
  Rig every, onDemand;
  onDemand.pipeline.analyseOnDemand();
  for (Rig* r : {&every, &onDemand}) {
    r->capture.OpenCapture(44100);
    r->capture.StartCapture();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(r->device.completeFront(static_cast<Sample>(1000 * (i + 1))));
      dispatchNotices();
    }
  }
  EXPECT_EQ(onDemand.analysed, every.analysed);
  EXPECT_EQ(onDemand.state.FillingB, every.state.FillingB);
  EXPECT_EQ(onDemand.queued(), std::vector<const WaveHeader*>{onDemand.header(BlockId::B)});
  EXPECT_EQ(onDemand.state.Magnitude, MagnitudeArray{});  // nothing transformed yet

  onDemand.pipeline.analyseLatest();
  EXPECT_GT(every.state.Magnitude[0], 0.0f);
  EXPECT_EQ(onDemand.state.Magnitude, every.state.Magnitude);
  // Nothing waits any more: a second request changes nothing.
  onDemand.state.Magnitude[0] = -1.0f;
  onDemand.pipeline.analyseLatest();
  EXPECT_EQ(onDemand.state.Magnitude[0], -1.0f);
}

TEST(CaptureRecording, TheFlagAloneDecidesWhichBlockCameBack) {
  Rig r;
  r.capture.OpenCapture(44100);
  r.capture.StartCapture();  // block A queued
  r.state.FillingB = true;   // yet the flag says B is the one out
  ASSERT_TRUE(r.device.completeFront(Sample{7}));
  dispatchNotices();
  ASSERT_EQ(r.analysed, std::vector<BlockId>{BlockId::B});
  EXPECT_FALSE(r.state.FillingB);
  EXPECT_EQ(r.device.callsOf(Op::AddBuffer).back().header, r.header(BlockId::A));
  EXPECT_EQ(r.queued(), std::vector<const WaveHeader*>{r.header(BlockId::A)});
}

TEST(CaptureClose, HandsBackTheQueuedBlockThenUnpreparesClosesAndReleases) {
  Rig r;
  r.capture.OpenCapture(44100);
  r.capture.StartCapture();
  ASSERT_TRUE(r.device.completeFront(Sample{5}));
  dispatchNotices();  // B now queued
  const WaveInHandle h = r.capture.handle();
  const WaveHeader* a = r.header(BlockId::A);
  const WaveHeader* b = r.header(BlockId::B);
  const std::size_t mark = r.device.calls.size();

  r.capture.CloseCapture();
  ASSERT_EQ(r.opsSince(mark), (std::vector<Op>{Op::Reset, Op::UnprepareHeader, Op::UnprepareHeader, Op::Close}));
  for (std::size_t i = mark; i < r.device.calls.size(); ++i) {
    EXPECT_EQ(r.device.calls[i].handle, h);
    EXPECT_EQ(r.device.calls[i].result, kMMSysErrNoError) << "call " << i;
  }
  EXPECT_EQ(r.device.calls[mark + 1].header, a);
  EXPECT_EQ(r.device.calls[mark + 2].header, b);
  EXPECT_FALSE(r.capture.isOpen());
  EXPECT_EQ(r.header(BlockId::A), nullptr);
  EXPECT_EQ(r.header(BlockId::B), nullptr);
  EXPECT_TRUE(r.device.openHandle().isNone());

  // The reset's notice was posted, not handled inside the close; handled now,
  // it runs the analysis but queues nothing on the closed capture.
  EXPECT_EQ(r.analysed.size(), 1u);
  const std::size_t closed = r.device.calls.size();
  dispatchNotices();
  EXPECT_EQ(r.analysed.size(), 2u);
  EXPECT_EQ(r.device.calls.size(), closed);
}

TEST(CaptureClose, OperationsWithoutAnOpenCaptureDoNothing) {
  Rig r;
  // Never opened.
  r.capture.QueueBlock(BlockId::A);
  r.capture.StartCapture();
  r.capture.CloseCapture();
  EXPECT_TRUE(r.device.calls.empty());
  // Opened and closed.
  r.capture.OpenCapture(44100);
  r.capture.CloseCapture();
  const std::size_t closed = r.device.calls.size();
  r.capture.QueueBlock(BlockId::B);
  r.capture.StartCapture();
  r.capture.CloseCapture();
  EXPECT_EQ(r.device.calls.size(), closed);
}

TEST(CaptureClose, DestroyingAnOpenCaptureClosesTheDevice) {
  AnalysisState state;
  RecordedDialogs dialogs;
  FakeWaveIn device;
  {
    Capture capture(device, state, dialogs);
    capture.OpenCapture(44100);
    capture.StartCapture();
  }
  EXPECT_TRUE(device.openHandle().isNone());
  EXPECT_TRUE(device.queued().empty());
  dispatchNotices();  // the reset's notice died with its receiver
}

// A rate change closes the capture with a block queued and reopens it; the
// notice that the reset handed back is handled after the new StartCapture.
TEST(CaptureReopen, StaleNoticeLeavesBothBlocksQueued) {
  Rig r;
  r.capture.OpenCapture(44100);
  r.capture.StartCapture();
  r.capture.CloseCapture();
  r.capture.OpenCapture(48000);
  r.capture.StartCapture();
  ASSERT_EQ(r.device.callsOf(Op::Open).back().format.nSamplesPerSec, 48000u);
  ASSERT_EQ(r.queued(), std::vector<const WaveHeader*>{r.header(BlockId::A)});

  dispatchNotices();  // the stale notice: the flag says A came back, so B is queued too
  EXPECT_EQ(r.analysed, std::vector<BlockId>{BlockId::A});
  EXPECT_TRUE(r.state.FillingB);
  EXPECT_EQ(r.queued(), (std::vector<const WaveHeader*>{r.header(BlockId::A), r.header(BlockId::B)}));

  // From then on each notice queues again the block that came back and
  // analyses the other buffer.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const WaveHeader* back = r.queued().front();
    ASSERT_TRUE(r.device.completeFront(Sample{3}));
    dispatchNotices();
    EXPECT_EQ(r.queued().size(), 2u);
    EXPECT_EQ(r.queued().back(), back);
    EXPECT_NE(r.header(r.analysed.back()), back);
  }
}

// The stale notice is dispatched while a box of the reopening is on screen,
// before the new capture is complete: it must neither queue a block nor touch
// a header (under AddressSanitizer a touch of a missing header would fail).
TEST(CaptureReopen, NoticeDuringAnOpeningBoxQueuesNothing) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
  };
  const std::vector<Case> cases = {
      {"format refused (no handle, no headers yet)",
       [](Rig& r) { r.device.acceptsFormat = [](const PcmWaveFormat& f) { return f.nSamplesPerSec != 6000; }; }},
      {"open fails", [](Rig& r) { r.device.failWith(Op::Open, kMMSysErrError); }},
      {"first preparation fails (device open, headers taken)",
       [](Rig& r) {
         r.device.failIf = [&r](const FakeWaveIn::Call& c) {
           return c.op == Op::PrepareHeader && c.headerSeen.lpData == r.state.BufferA.data() ? kMMSysErrError : 0;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.capture.OpenCapture(44100);
    r.capture.StartCapture();
    r.capture.CloseCapture();
    c.script(r);
    r.dialogs.whileOpen = [&r] {
      dispatchNotices();
      EXPECT_FALSE(r.capture.isOpen());
    };
    const std::size_t closed = r.device.calls.size();
    r.capture.OpenCapture(6000);
    EXPECT_EQ(r.analysed.size(), 1u);  // handled inside the first box
    EXPECT_EQ(r.opsSince(closed), kOpenOps);
    EXPECT_TRUE(r.queued().empty());
    r.dialogs.whileOpen = nullptr;
    r.capture.StartCapture();
    EXPECT_FALSE(r.state.FillingB);
  }
}

// A clock the test moves by hand.
struct FakeClock {
  Capture::Clock::time_point now{std::chrono::seconds(1000)};
  void advance(std::chrono::milliseconds d) { now += d; }
  std::function<Capture::Clock::time_point()> source() {
    return [this] { return now; };
  }
};

using std::chrono::milliseconds;

// Input that stops: after more than a second without a block of the open
// device the capture says so, asks the device to reconnect every time the
// watchdog looks while it lasts, and the next block ends the stall.
TEST(CaptureStall, NoBlockForASecondIsAStallThatAReconnectionEnds) {
  Rig r;
  FakeClock clock;
  r.capture.setClock(clock.source());
  r.capture.OpenCapture(44100);
  clock.advance(milliseconds(5000));  // opened long before input starts: no stall
  EXPECT_FALSE(r.capture.inputStalled());
  r.capture.StartCapture();
  clock.advance(milliseconds(1000));
  EXPECT_FALSE(r.capture.inputStalled()) << "a second is not yet more than a second";
  ASSERT_TRUE(r.device.completeFront(Sample{1}));
  dispatchNotices();
  clock.advance(milliseconds(900));
  EXPECT_FALSE(r.capture.inputStalled()) << "the block restarted the second";
  r.capture.checkInput();
  EXPECT_TRUE(r.device.callsOf(Op::Reconnect).empty());

  clock.advance(milliseconds(101));
  EXPECT_TRUE(r.capture.inputStalled());
  r.capture.checkInput();
  r.capture.checkInput();
  const auto reconnects = r.device.callsOf(Op::Reconnect);
  ASSERT_EQ(reconnects.size(), 2u);
  EXPECT_EQ(reconnects[0].handle, r.capture.handle());
  // Nothing else was asked of the device: no close, no box.
  EXPECT_EQ(r.device.callsOf(Op::Close).size(), 0u);
  EXPECT_TRUE(r.dialogs.messageBoxes.empty());

  ASSERT_TRUE(r.device.completeFront(Sample{2}));  // the reconnected device sends again
  dispatchNotices();
  EXPECT_FALSE(r.capture.inputStalled());
  EXPECT_EQ(r.analysed.size(), 2u);
}

TEST(CaptureStall, OnlyBlocksOfTheOpenDeviceCountAndNoDeviceIsNoStall) {
  Rig r;
  FakeClock clock;
  r.capture.setClock(clock.source());
  r.capture.OpenCapture(44100);
  r.capture.StartCapture();
  r.capture.CloseCapture();  // its reset hands block A back
  EXPECT_FALSE(r.capture.inputStalled()) << "closed";
  r.capture.OpenCapture(48000);
  r.capture.StartCapture();
  clock.advance(milliseconds(1500));
  dispatchNotices();  // the old device's block
  EXPECT_TRUE(r.capture.inputStalled()) << "a block of the closed device is no input";

  // A failed open was already reported with boxes; it is not a stall.
  r.capture.CloseCapture();
  dispatchNotices();
  r.device.failWith(Op::Open, kMMSysErrError);
  r.capture.OpenCapture(44100);
  r.capture.StartCapture();
  clock.advance(milliseconds(5000));
  EXPECT_FALSE(r.capture.inputStalled());
  r.capture.checkInput();
  EXPECT_TRUE(r.device.callsOf(Op::Reconnect).empty());
}

TEST(CaptureStall, AtRatesWhoseBlockTakesLongerTwoBlocksAreAllowed) {
  Rig r;
  FakeClock clock;
  r.capture.setClock(clock.source());
  r.capture.OpenCapture(1000);  // a block takes 512 ms
  r.capture.StartCapture();
  clock.advance(milliseconds(1020));
  EXPECT_FALSE(r.capture.inputStalled());
  clock.advance(milliseconds(10));
  EXPECT_TRUE(r.capture.inputStalled());
}

// The user's reset after an open that failed (no device, or no sound server,
// at the time) tries again without boxes and starts recording when the
// device is there now.
TEST(CaptureRetry, AFailedOpenIsRetriedQuietlyAndRecordingStarts) {
  Rig r;
  r.device.deviceCount = 0;
  r.capture.OpenCapture(32000);
  r.capture.StartCapture();
  ASSERT_EQ(r.dialogs.messageBoxes.size(), 5u);
  EXPECT_FALSE(r.capture.retryInput()) << "still no device";
  EXPECT_EQ(r.dialogs.messageBoxes.size(), 5u);

  r.device.deviceCount = 1;
  const std::size_t mark = r.device.calls.size();
  EXPECT_TRUE(r.capture.retryInput());
  EXPECT_EQ(r.dialogs.messageBoxes.size(), 5u) << "no box at a retry";
  EXPECT_EQ(r.opsSince(mark),
            (std::vector<Op>{Op::NumDevs, Op::Open, Op::PrepareHeader, Op::PrepareHeader, Op::AddBuffer, Op::Start}));
  EXPECT_EQ(r.device.callsOf(Op::Open).back().format.nSamplesPerSec, 32000u);
  EXPECT_FALSE(r.capture.handle().isNone());
  EXPECT_EQ(r.queued(), std::vector<const WaveHeader*>{r.header(BlockId::A)});
  ASSERT_TRUE(r.device.completeFront(Sample{9}));
  dispatchNotices();
  EXPECT_EQ(r.analysed, std::vector<BlockId>{BlockId::A});
  EXPECT_TRUE(r.capture.retryInput()) << "recording: nothing to do";
  EXPECT_EQ(r.device.callsOf(Op::Open).size(), 2u);

  // A retry whose preparation fails leaves no device open behind.
  Rig s;
  s.device.failWith(Op::Open, kMMSysErrError);
  s.capture.OpenCapture(44100);
  s.capture.StartCapture();
  s.device.failWith(Op::Open, 0);
  s.device.failWith(Op::PrepareHeader, kMMSysErrError);
  EXPECT_FALSE(s.capture.retryInput());
  EXPECT_TRUE(s.device.openHandle().isNone());
  EXPECT_TRUE(s.capture.handle().isNone());
}

// A device missing when the capture opens and appearing later: the first
// open shows its five boxes, and the watchdog then retries quietly until
// recording starts by itself, with no box and no user action.
TEST(CaptureRetry, TheWatchdogOpensADeviceThatAppearsLater) {
  Rig r;
  r.device.deviceCount = 0;
  r.capture.OpenCapture(22050);
  r.capture.StartCapture();
  const QStringList firstBoxes{kNoRecordingDevice, kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed};
  ASSERT_EQ(r.dialogs.messageTexts(), firstBoxes);

  const std::size_t mark = r.device.calls.size();
  r.capture.checkInput();  // still no device: asked once more, quietly
  EXPECT_EQ(r.opsSince(mark), std::vector<Op>{Op::NumDevs});
  EXPECT_TRUE(r.capture.handle().isNone());

  r.device.deviceCount = 1;
  // The capture's own timer, not a call of the test, opens the device.
  ASSERT_TRUE(test_support::runEventsUntil([&] { return !r.capture.handle().isNone(); },
                                           2 * Capture::kReconnectInterval.count() + 1000))
      << "the watchdog did not open the device";
  EXPECT_EQ(r.dialogs.messageTexts(), firstBoxes) << "a retry showed a box";
  EXPECT_EQ(r.device.callsOf(Op::Open).back().format.nSamplesPerSec, 22050u);
  EXPECT_EQ(r.queued(), std::vector<const WaveHeader*>{r.header(BlockId::A)});
  EXPECT_TRUE(r.device.running());
  ASSERT_TRUE(r.device.completeFront(Sample{3}));
  dispatchNotices();
  EXPECT_EQ(r.analysed, std::vector<BlockId>{BlockId::A});

  // Recording now: the watchdog opens nothing more.
  const std::size_t opens = r.device.callsOf(Op::Open).size();
  r.capture.checkInput();
  EXPECT_EQ(r.device.callsOf(Op::Open).size(), opens);

  // A capture that was closed, or never started, is not opened by the watchdog.
  Rig s;
  s.device.deviceCount = 0;
  s.capture.OpenCapture(44100);
  s.device.deviceCount = 1;
  s.capture.checkInput();
  EXPECT_TRUE(s.device.callsOf(Op::Open).size() == 1 && s.capture.handle().isNone()) << "not started";
  s.capture.StartCapture();
  s.capture.CloseCapture();
  s.capture.checkInput();
  EXPECT_EQ(s.device.callsOf(Op::Open).size(), 1u) << "closed";
}

}  // namespace
}  // namespace vorblin
