// Recording real sound through PortAudio: a private PulseAudio server plays a
// tone into a null sink whose monitor is the default input. These tests fail
// (never skip) when the server cannot be started.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "analysis/block_analysis.h"
#include "capture/capture.h"
#include "capture/wave_in.h"
#include "support/pulse_fixture.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using testing::PulseServer;
using testing::RecordedDialogs;

// Runs the event loop until `done` or the time is up; true when done.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

class RealSound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
    tone = pulse.runtimeDir() + "/tone.wav";
    ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 60)) << pulse.error().toStdString();
    ASSERT_TRUE(pulse.play(tone)) << pulse.error().toStdString();
  }

  PulseServer pulse;  // stopped last, after the device below is gone
  QString tone;
};

TEST_F(RealSound, ToneOf1000HzPeaksInBin23) {
  auto device = makePortAudioDevice();
  AnalysisState state;
  RecordedDialogs dialogs;
  Capture capture(*device, state, dialogs);
  std::vector<int> peaks;  // index of the largest magnitude of every analysed block
  std::vector<float> peakValues;
  capture.setNoticeHandler([&] {
    MMWimData(state, [&](BlockId b) { capture.QueueBlock(b); });
    const auto top = std::max_element(state.Magnitude.begin(), state.Magnitude.end());
    peaks.push_back(static_cast<int>(top - state.Magnitude.begin()));
    peakValues.push_back(*top);
  });

  capture.OpenCapture(44100);
  ASSERT_TRUE(dialogs.messageBoxes.empty())
      << "device failure: " << dialogs.messageTexts().join(" | ").toStdString();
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
TEST_F(RealSound, DeviceHandsBackFullBlocksAndPartialOnesAtReset) {
  auto device = makePortAudioDevice();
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

}  // namespace
}  // namespace vorblin
