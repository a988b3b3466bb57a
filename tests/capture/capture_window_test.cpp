// The main window over a device whose input stops: the spectrogram does not
// paint the last spectrum again as if it were new, the device is asked to
// reconnect, rows resume with the next block; and the reset finds a device
// that was missing when the window opened.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QPushButton>

#include <chrono>
#include <vector>

#include "app/main_window.h"
#include "support/fake_wave_in.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::FakeWaveIn;
using test_support::RecordedDialogs;
using Op = FakeWaveIn::Op;
using std::chrono::milliseconds;

TEST(WindowWithoutInput, NoRowRepeatsWhileNoBlockArrivesAndRowsResumeAfterTheReconnection) {
  FakeWaveIn device;
  RecordedDialogs dialogs;
  TForm1 form(device, dialogs);
  Capture::Clock::time_point now{std::chrono::seconds(1000)};
  form.capture().setClock([&now] { return now; });
  form.capture().StartCapture();  // again, under the test's clock
  form.capture().deliverNotices();

  // A loud tone at bin 23 arrives and is painted.
  std::vector<Sample> tone(kBlockSamples);
  for (int n = 0; n < kBlockSamples; ++n) tone[n] = n % 44 < 22 ? 20000 : -20000;
  ASSERT_TRUE(device.completeFront(tone));
  form.capture().deliverNotices();
  form.Timer1Timer();
  ASSERT_EQ(form.writeRow(), 1);
  const Colour toneRow = form.spectrogram().pixel(45, 0);
  ASSERT_NE(toneRow, form.spectrogram().pixel(45, 5)) << "the row shows the tone";

  // The device stops: no tick paints the block's spectrum again, neither
  // within the first second nor after it.
  const QImage before = form.spectrogram().image().copy();
  for (int tick = 0; tick < 60; ++tick) {
    now += milliseconds(23);
    form.Timer1Timer();
  }
  EXPECT_TRUE(form.capture().inputStalled());
  EXPECT_EQ(form.writeRow(), 1) << "rows of no sound were painted";
  EXPECT_EQ(form.spectrogram().image(), before);

  form.capture().checkInput();  // the watchdog's look
  ASSERT_EQ(device.callsOf(Op::Reconnect).size(), 1u);
  EXPECT_TRUE(dialogs.messageBoxes.empty());

  ASSERT_TRUE(device.completeFront(tone));  // sound is back
  form.capture().deliverNotices();
  form.Timer1Timer();
  EXPECT_EQ(form.writeRow(), 2);
  EXPECT_EQ(form.spectrogram().pixel(45, 1), toneRow);
}

TEST(WindowWithoutInput, ResetFindsADeviceThatWasMissingAtStart) {
  FakeWaveIn device;
  device.deviceCount = 0;
  RecordedDialogs dialogs;
  TForm1 form(device, dialogs);
  ASSERT_EQ(dialogs.messageBoxes.size(), 5u);
  device.deviceCount = 1;
  form.findChild<QPushButton*>(QStringLiteral("Button2"))->click();
  EXPECT_EQ(dialogs.messageBoxes.size(), 5u);
  ASSERT_FALSE(form.capture().handle().isNone());
  EXPECT_EQ(device.callsOf(Op::Open).back().format.nSamplesPerSec, 44100u);
  ASSERT_TRUE(device.completeFront(Sample{1000}));
  form.capture().deliverNotices();
  EXPECT_EQ(device.queued(), std::vector<const WaveHeader*>{form.capture().header(BlockId::B)});
}

}  // namespace
}  // namespace vorblin
