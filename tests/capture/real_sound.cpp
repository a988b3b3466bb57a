// Recording real sound through both device layers (PulseAudio's client
// library, and PortAudio through ALSA's pulse plugin): a private PulseAudio
// server plays a tone into a null sink whose monitor is the default input.
// These tests fail (never skip) when the server cannot be started.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "analysis/block_analysis.h"
#include "capture/capture.h"
#include "capture/capture_pipeline.h"
#include "capture/wave_in.h"
#include "support/events.h"
#include "support/pulse_fixture.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::PulseServer;
using test_support::RecordedDialogs;

// The bounds below catch a hang or a huge allocation. Sanitizers make every
// step many times slower and every allocation bigger, so they widen them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlow = 20;
#else
constexpr int kSlow = 1;
#endif

using test_support::runEventsUntil;

std::unique_ptr<WaveInDevice> makeDevice(const std::string& name) {
  return name == "pulse" ? makePulseDevice() : makePortAudioDevice();
}

// Both device layers, by name.
class RealSound : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "pulse") {
      ASSERT_NE(makePulseDevice(), nullptr) << "built without libpulse";
    }
    ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
    tone = pulse.runtimeDir() + "/tone.wav";
    ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 60)) << pulse.error().toStdString();
    ASSERT_TRUE(pulse.play(tone)) << pulse.error().toStdString();
  }

  PulseServer pulse;  // stopped last, after the device below is gone
  QString tone;
};

TEST_P(RealSound, ToneOf1000HzPeaksInBin23) {
  auto device = makeDevice(GetParam());
  RecordedDialogs dialogs;
  CapturePipeline pipeline(*device, dialogs);
  AnalysisState& state = pipeline.state();
  Capture& capture = pipeline.capture();
  std::vector<int> peaks;  // index of the largest magnitude of every analysed block
  std::vector<float> peakValues;
  pipeline.setAfterBlock([&](BlockId) {
    const auto top = std::max_element(state.Magnitude.begin(), state.Magnitude.end());
    peaks.push_back(static_cast<int>(top - state.Magnitude.begin()));
    peakValues.push_back(*top);
  });

  capture.OpenCapture(44100);
  ASSERT_TRUE(dialogs.messageBoxes.empty()) << "device failure: " << dialogs.messageTexts().join(" | ").toStdString();
  capture.StartCapture();
  // About 1.7 s of sound; the first blocks may still be silence.
  const bool enough = runEventsUntil([&] { return peaks.size() >= 150; }, 20000);
  capture.CloseCapture();
  ASSERT_TRUE(enough) << "only " << peaks.size() << " blocks came back in 20 s";

  // The tone lies at 1000 / 43.07 = bin 23.2: Magnitude[22]. Its amplitude of
  // half full scale gives a magnitude near 100; silence gives 0.
  for (std::size_t i = peaks.size() - 50; i < peaks.size(); ++i) {
    EXPECT_EQ(peaks[i], 22) << "block " << i;
    EXPECT_GT(peakValues[i], 20.0f) << "block " << i;
  }
}

// The device's own semantics with real input: a full block comes back by
// itself, close refuses while a block is queued, start while running has no
// effect, and reset hands back the rest with what was recorded so far.
TEST_P(RealSound, DeviceHandsBackFullBlocksAndPartialOnesAtReset) {
  auto device = makeDevice(GetParam());
  ASSERT_GE(device->numDevs(), 1u);
  PcmWaveFormat format{kWaveFormatPcm, 1, 44100, 88200, 2, 16};
  ASSERT_EQ(device->queryFormat(0, format), kMMSysErrNoError);

  struct Seen {
    const WaveHeader* header;
    std::uint32_t bytes;
  };
  std::vector<Seen> seen;
  WaveInNoticeReceiver receiver([&](const WaveInNotice& n) { seen.push_back({n.header, n.bytesRecorded()}); });
  WaveInHandle handle;
  ASSERT_EQ(device->open(handle, 0, format, &receiver), kMMSysErrNoError);
  ASSERT_FALSE(handle.isNone());

  std::vector<Sample> small(512, -7), large(44100 * 10, -7);  // 11.6 ms and 10 s
  WaveHeader a, b;
  a.lpData = small.data();
  a.dwBufferLength = 1024;
  b.lpData = large.data();
  b.dwBufferLength = static_cast<std::uint32_t>(large.size() * sizeof(Sample));
  ASSERT_EQ(device->addBuffer(handle, &a, kWaveHeaderSize), kWaveErrUnprepared);
  ASSERT_EQ(device->prepareHeader(handle, &a, kWaveHeaderSize), kMMSysErrNoError);
  ASSERT_EQ(device->prepareHeader(handle, &b, kWaveHeaderSize), kMMSysErrNoError);
  ASSERT_EQ(device->addBuffer(handle, &a, kWaveHeaderSize), kMMSysErrNoError);
  ASSERT_EQ(device->addBuffer(handle, &b, kWaveHeaderSize), kMMSysErrNoError);
  EXPECT_EQ(device->addBuffer(handle, &a, kWaveHeaderSize), kWaveErrStillPlaying);
  ASSERT_EQ(device->start(handle), kMMSysErrNoError);
  EXPECT_EQ(device->start(handle), kMMSysErrNoError);

  ASSERT_TRUE(runEventsUntil([&] { return !seen.empty(); }, 10000)) << "the first block never came back";
  EXPECT_EQ(seen[0].header, &a);
  EXPECT_EQ(seen[0].bytes, 1024u);
  EXPECT_EQ(device->close(handle), kWaveErrStillPlaying);
  EXPECT_EQ(device->unprepareHeader(handle, &b, kWaveHeaderSize), kWaveErrStillPlaying);
  // Let some of the tone reach the large block.
  runEventsUntil([] { return false; }, 300);
  ASSERT_EQ(seen.size(), 1u);

  ASSERT_EQ(device->reset(handle), kMMSysErrNoError);
  EXPECT_EQ(seen.size(), 1u) << "notices must not be delivered inside reset";
  ASSERT_TRUE(runEventsUntil([&] { return seen.size() == 2; }, 5000));
  EXPECT_EQ(seen[1].header, &b);
  EXPECT_GT(seen[1].bytes, 0u);
  EXPECT_LT(seen[1].bytes, b.dwBufferLength);
  // Exactly the recorded part was copied; the rest of the buffer is untouched.
  const std::size_t recorded = seen[1].bytes / sizeof(Sample);
  EXPECT_TRUE(std::any_of(large.begin(), large.begin() + recorded, [](Sample s) { return s != -7; }));
  EXPECT_TRUE(std::all_of(large.begin() + recorded, large.end(), [](Sample s) { return s == -7; }));
  EXPECT_TRUE(std::any_of(small.begin(), small.end(), [](Sample s) { return s != -7; }));

  EXPECT_EQ(device->unprepareHeader(handle, &a, kWaveHeaderSize), kMMSysErrNoError);
  EXPECT_EQ(device->unprepareHeader(handle, &b, kWaveHeaderSize), kMMSysErrNoError);
  EXPECT_EQ(device->close(handle), kMMSysErrNoError);
  EXPECT_EQ(device->start(handle), kMMSysErrInvalHandle);
  runEventsUntil([] { return false; }, 100);
  EXPECT_EQ(seen.size(), 2u);
}

// Rates no device records: refused at once through the device layer, with
// nothing allocated for them, and the capture shows the boxes of a refused
// format and carries on.
TEST_P(RealSound, AbsurdRatesAreRefusedPromptlyWithoutMemory) {
  auto device = makeDevice(GetParam());
  ASSERT_GE(device->numDevs(), 1u);
  AnalysisState state;
  RecordedDialogs dialogs;
  Capture capture(*device, state, dialogs);
  auto peakKiB = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  // Warm up: the sound libraries load and allocate what they keep.
  capture.OpenCapture(44100);
  capture.CloseCapture();
  const long before = peakKiB();
  for (std::uint32_t rate : {1u, 7u, 384001u, 192000000u, 2147483647u}) {
    SCOPED_TRACE(rate);
    const PcmWaveFormat format{kWaveFormatPcm, 1, rate, 2 * rate, 2, 16};
    WaveInNoticeReceiver receiver;
    WaveInHandle handle;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device->queryFormat(0, format), kWaveErrBadFormat);
    EXPECT_EQ(device->open(handle, 0, format, &receiver), kWaveErrBadFormat);
    EXPECT_TRUE(handle.isNone());
    dialogs.messageBoxes.clear();
    capture.OpenCapture(rate);
    capture.StartCapture();
    capture.CloseCapture();
    // A bound that only a hang or a huge allocation can break.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1) * kSlow);
    EXPECT_EQ(dialogs.messageTexts(), (QStringList{kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed}));
  }
  EXPECT_LT(peakKiB() - before, 4096 * kSlow) << "KiB of peak memory taken for refused rates";
}

INSTANTIATE_TEST_SUITE_P(Devices, RealSound, ::testing::Values("pulse", "portaudio"),
                         [](const auto& info) { return info.param; });

// Counts the blocks of one capture through a device (the system's unless
// given), as the window's handler does.
struct Counter {
  RecordedDialogs dialogs;
  std::unique_ptr<WaveInDevice> device;
  CapturePipeline pipeline{*device, dialogs};
  AnalysisState& state = pipeline.state();
  Capture& capture = pipeline.capture();
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  explicit Counter(std::unique_ptr<WaveInDevice> d = makeSystemDevice()) : device(std::move(d)) {
    pipeline.setAfterBlock([this](BlockId) { arrivals.push_back(std::chrono::steady_clock::now()); });
  }
};

// The server dies while recording: the capture sees that no sound arrives
// and, once a server is back, resumes by itself (no box, no user action).
TEST(RealSoundRecovery, KillingAndRestartingTheServerResumesRecording) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 60)) << pulse.error().toStdString();
  ASSERT_TRUE(pulse.play(tone));
  Counter c;
  c.capture.OpenCapture(44100);
  ASSERT_TRUE(c.dialogs.messageBoxes.empty()) << c.dialogs.messageTexts().join(" | ").toStdString();
  c.capture.StartCapture();
  ASSERT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= 20; }, 10000));

  pulse.kill();
  ASSERT_TRUE(runEventsUntil([&] { return c.capture.inputStalled(); }, 5000))
      << "the capture did not notice that no sound arrives";
  runEventsUntil([] { return false; }, 2500);  // a reconnection fails meanwhile
  EXPECT_TRUE(c.capture.inputStalled());

  ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
  ASSERT_TRUE(pulse.play(tone));
  const std::size_t before = c.arrivals.size();
  EXPECT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= before + 50; }, 10000))
      << "recording did not resume; blocks: " << c.arrivals.size() - before;
  EXPECT_FALSE(c.capture.inputStalled());
  EXPECT_TRUE(c.dialogs.messageBoxes.empty());
  // The tone is what came back, not silence.
  const auto top = std::max_element(c.state.Magnitude.begin(), c.state.Magnitude.end());
  EXPECT_EQ(top - c.state.Magnitude.begin(), 22);
  c.capture.CloseCapture();
}

// The same through PortAudio (ALSA's pulse plugin): the dead stream is
// closed and the same device opened again in the background, under the same
// handle, and the tone comes back without a box or a user action.
TEST(RealSoundRecovery, PortAudioReopensItsStreamWhenTheServerComesBack) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 60)) << pulse.error().toStdString();
  ASSERT_TRUE(pulse.play(tone));
  Counter c(makePortAudioDevice());
  c.capture.OpenCapture(44100);
  ASSERT_TRUE(c.dialogs.messageBoxes.empty()) << c.dialogs.messageTexts().join(" | ").toStdString();
  c.capture.StartCapture();
  ASSERT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= 20; }, 10000 * kSlow));
  const WaveInHandle handle = c.capture.handle();

  pulse.kill();
  ASSERT_TRUE(runEventsUntil([&] { return c.capture.inputStalled(); }, 5000 * kSlow))
      << "the capture did not notice that no sound arrives";
  runEventsUntil([] { return false; }, 2500);  // a reconnection fails meanwhile
  EXPECT_TRUE(c.capture.inputStalled());

  ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
  ASSERT_TRUE(pulse.play(tone));
  const std::size_t before = c.arrivals.size();
  EXPECT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= before + 50; }, 15000 * kSlow))
      << "recording did not resume; blocks: " << c.arrivals.size() - before;
  EXPECT_FALSE(c.capture.inputStalled());
  EXPECT_EQ(c.capture.handle(), handle);
  EXPECT_TRUE(c.dialogs.messageBoxes.empty());
  const auto top = std::max_element(c.state.Magnitude.begin(), c.state.Magnitude.end());
  EXPECT_EQ(top - c.state.Magnitude.begin(), 22);
  c.capture.CloseCapture();
}

// No sound server when the capture opens: the five boxes, promptly; a
// server that starts later is found by the user's reset without a box.
TEST(RealSoundRecovery, AServerThatStartsLaterIsFoundByTheReset) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  pulse.kill();  // the address stays, nobody answers there
  Counter c;
  const auto start = std::chrono::steady_clock::now();
  c.capture.OpenCapture(44100);
  c.capture.StartCapture();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2) * kSlow);
  EXPECT_EQ(c.dialogs.messageTexts(),
            (QStringList{kNoRecordingDevice, kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed}));
  EXPECT_FALSE(c.capture.retryInput());

  ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 20));
  ASSERT_TRUE(pulse.play(tone));
  c.dialogs.messageBoxes.clear();
  EXPECT_TRUE(c.capture.retryInput());
  EXPECT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= 20; }, 10000))
      << "blocks after the retry: " << c.arrivals.size();
  EXPECT_TRUE(c.dialogs.messageBoxes.empty());
  c.capture.CloseCapture();
}

// The same without the reset: the capture's watchdog opens the device by
// itself once the server is there, without a box.
TEST(RealSoundRecovery, AServerThatStartsLaterIsFoundWithoutTheUser) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  pulse.kill();
  Counter c;
  c.capture.OpenCapture(44100);
  c.capture.StartCapture();
  ASSERT_EQ(c.dialogs.messageBoxes.size(), 5u);
  runEventsUntil([] { return false; }, 2500);  // a retry fails meanwhile
  EXPECT_TRUE(c.capture.handle().isNone());

  ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 20));
  ASSERT_TRUE(pulse.play(tone));
  EXPECT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= 20; }, 10000 * kSlow))
      << "blocks after the server started: " << c.arrivals.size();
  EXPECT_EQ(c.dialogs.messageBoxes.size(), 5u) << "a retry showed a box";
  c.capture.CloseCapture();
}

// PortAudio on a server that stops answering while it records: the
// reconnection, whose teardown and reinitialisation wait on the server, runs
// on the device's own thread, so the event loop keeps running and a rate
// change holds the thread for a bounded time (and shows the boxes of a
// failed open). Once the server answers again recording resumes by itself.
TEST(RealSoundRecovery, AStuckServerHoldsPortAudioOnlyBriefly) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 60));
  ASSERT_TRUE(pulse.play(tone));
  Counter c(makePortAudioDevice());
  c.capture.OpenCapture(44100);
  c.capture.StartCapture();
  ASSERT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= 10; }, 10000 * kSlow));

  pulse.freeze(true);
  ASSERT_TRUE(runEventsUntil([&] { return c.capture.inputStalled(); }, 5000 * kSlow));
  // The watchdog asks for a reconnection, which gets stuck on the server.
  QElapsedTimer loop;
  loop.start();
  runEventsUntil([] { return false; }, 2500);
  EXPECT_LT(loop.elapsed(), 3500 * kSlow) << "the event loop was held";

  const auto start = std::chrono::steady_clock::now();
  c.capture.CloseCapture();
  c.capture.OpenCapture(48000);
  c.capture.StartCapture();
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_LT(held, std::chrono::milliseconds(2500) * kSlow) << "the rate change held the thread this long";
  const QStringList boxes = c.dialogs.messageTexts();

  pulse.freeze(false);
  const std::size_t before = c.arrivals.size();
  EXPECT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= before + 20; }, 15000 * kSlow))
      << "recording did not resume; blocks: " << c.arrivals.size() - before;
  EXPECT_EQ(c.dialogs.messageTexts(), boxes) << "a retry showed a box";
  c.capture.CloseCapture();
}

// A server that takes connections but answers nothing (stopped): a rate
// change holds the calling thread for a bounded time and shows the boxes;
// once the server answers again the reset brings recording back.
TEST(RealSoundRecovery, AStuckServerHoldsTheRateChangeOnlyBriefly) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 30));
  ASSERT_TRUE(pulse.play(tone));
  Counter c;
  c.capture.OpenCapture(44100);
  c.capture.StartCapture();
  ASSERT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= 10; }, 5000));

  pulse.freeze(true);
  const auto start = std::chrono::steady_clock::now();
  c.capture.CloseCapture();
  c.capture.OpenCapture(48000);
  c.capture.StartCapture();
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_LT(held, std::chrono::seconds(2) * kSlow) << "the rate change held the thread this long";
  EXPECT_EQ(c.dialogs.messageTexts(),
            (QStringList{kNoRecordingDevice, kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed}));
  runEventsUntil([] { return false; }, 500);

  pulse.freeze(false);
  runEventsUntil([] { return false; }, 2100);  // the server counts as stuck for 2 s
  const std::size_t before = c.arrivals.size();
  EXPECT_TRUE(c.capture.retryInput());
  EXPECT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= before + 20; }, 10000));
  c.capture.CloseCapture();
}

// A full 30 s at 44 100 Hz: 30 s of tone between silences is recorded, and
// the blocks that hold any of it are exactly those the tone's 1 323 000
// samples fill (2584, or 2585 when its edges fall inside blocks): a lost
// block makes fewer, a block delivered twice more. Counting the sound rather
// than the time keeps the count exact however late the handler runs.
TEST(RealSoundRecovery, ThirtySecondsAt44100HzDeliverEveryBlock) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone30.wav";
  QString out;
  ASSERT_TRUE(pulse.run("sox",
                        {"-D", "-n", "-r", "44100", "-c", "1", "-b", "16", tone, "synth", "30", "sine", "1000", "vol",
                         "0.5", "pad", "3", "1"},
                        &out))
      << out.toStdString();
  Counter c;
  std::size_t sounding = 0;
  c.pipeline.setAfterBlock([&](BlockId back) {
    const SampleBuffer& buffer = c.state.buffer(back);
    if (std::any_of(buffer.begin(), buffer.begin() + kBlockSamples, [](Sample v) { return v != 0; })) ++sounding;
    c.arrivals.push_back(std::chrono::steady_clock::now());
  });
  // The player starts first: a player joining the sink makes it render
  // again what it had already rendered ahead, and its monitor would send
  // that sound twice. The capture starts during the 3 s of silence.
  ASSERT_TRUE(pulse.play(tone));
  runEventsUntil([] { return false; }, 500);
  c.capture.OpenCapture(44100);
  c.capture.StartCapture();
  ASSERT_TRUE(runEventsUntil([&] { return c.arrivals.size() >= 10; }, 2500 * kSlow));
  ASSERT_EQ(sounding, 0u) << "the tone began before the capture";
  runEventsUntil([] { return false; }, 34000);
  EXPECT_GE(sounding, 2584u);
  EXPECT_LE(sounding, 2585u);
  EXPECT_EQ(c.capture.droppedSamples(), 0u);
  c.capture.CloseCapture();
}

// The server sends several blocks at a time, but a reader that takes the
// notices at the window's pace (a tick every 1024 samples' time, batched as
// the window does) finds a fresh block at nearly every tick, not only at the
// ticks after a fragment came.
TEST(RealSoundPacing, TicksAtTheWindowsPaceFindAFreshBlockNearlyEveryTime) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 30)) << pulse.error().toStdString();
  ASSERT_TRUE(pulse.play(tone));
  Counter c(makePulseDevice());
  c.capture.batchNotices(4);
  // The ticks count from the one after the first block.
  int ticks = 0, fresh = 0;
  std::size_t seen = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(23);  // 1024 samples at 44 100 Hz
  QObject::connect(&tick, &QTimer::timeout, [&] {
    c.capture.deliverNotices();
    if (seen > 0) {
      ++ticks;
      if (c.arrivals.size() != seen) ++fresh;
    }
    seen = c.arrivals.size();
  });
  tick.start();
  c.capture.OpenCapture(44100);
  c.capture.StartCapture();
  runEventsUntil([&] { return ticks >= 130; }, 20000 * kSlow);
  tick.stop();
  c.capture.CloseCapture();
  ASSERT_GE(ticks, 130);
  // Unpaced, only the ticks after a fragment's arrival (about one in four)
  // would find one.
  EXPECT_GE(fresh, ticks * 8 / 10) << fresh << " of " << ticks << " ticks found a fresh block";
}

}  // namespace
}  // namespace vorblin
