// The --view picture against the live window itself: the same blocks handed
// back by a fake recording device to a freshly started main window, a refresh
// tick after every second block, the same sensitivity and label, must leave
// the very pixels that vorblin-render writes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QScrollBar>
#include <optional>
#include <span>

#include "app/main_window.h"
#include "commands/conversions.h"
#include "display/waterfall.h"
#include "render_test_util.h"
#include "support/fake_wave_in.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::RunTool;
using test_support::WriteSound;

struct LiveCase {
  const char* name;
  int rate;
  int position;  // of the sensitivity scroll bar; 5 is the start-up 0.5
  std::optional<QString> label;
  int blocks;
};

TEST(RenderView, EqualsTheLiveWindowDrivenWithTheSameBlocks) {
  const LiveCase cases[] = {
      {"44100 Hz, start-up sensitivity", 44100, 5, std::nullopt, 300},
      {"8000 Hz, wrapped twice, labelled", 8000, 13, QStringLiteral("č. 7"), 2 * 2 * 230 + 61},
      {"22050 Hz, one tick, empty label", 22050, 200, QString(), 3},
  };
  for (const LiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A chirp over a hum with a little noise, so that every row differs.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(c.blocks) * kBlockSamples + 100);
    std::uint32_t noise = 99;
    for (std::size_t t = 0; t < samples.size(); ++t) {
      noise = noise * 1664525u + 1013904223u;
      const double s = double(t) / c.rate;
      samples[t] = static_cast<std::int16_t>(std::lrint(6000 * std::sin(2 * M_PI * 250 * s) +
                                                        4000 * std::sin(2 * M_PI * (300 + 40 * s) * s * 10) +
                                                        double(noise >> 22) - 512));
    }
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    WriteSound(d + "/in.wav", samples, c.rate);
    std::vector<std::string> args = {d + "/in.wav", "--view", d + "/v.png", "--sensitivity",
                                     std::to_string(c.position / 10) + "." + std::to_string(c.position % 10)};
    if (c.label) {
      args.push_back("--label");
      args.push_back(c.label->toStdString());
    }
    ASSERT_EQ(RunTool(args).status, 0);

    test_support::FakeWaveIn device;
    test_support::RecordedDialogs dialogs;
    TForm1 form(device, dialogs, nullptr, QString::number(c.rate));
    form.findChild<QScrollBar*>(QStringLiteral("scrBarAmp"))->setValue(c.position);
    ASSERT_EQ(form.sensitivity(), SensitivityFromPosition(c.position));
    for (int b = 0; b < c.blocks; ++b) {
      ASSERT_TRUE(device.completeFront(std::span<const Sample>(samples.data() + b * kBlockSamples, kBlockSamples)));
      form.capture().deliverNotices();
      if (b % 2 == 1) form.Timer1Timer();
    }
    if (c.label) {
      dialogs.inputAnswers.push_back(*c.label);
      form.Button5Click();
    }

    const QImage& live = form.spectrogram().image();
    const QImage rendered(dir.path() + "/v.png");
    ASSERT_EQ(rendered.size(), live.size());
    int differing = 0;
    for (int y = 0; y < live.height(); ++y)
      for (int x = 0; x < live.width(); ++x)
        differing += (rendered.pixel(x, y) & 0xFFFFFF) != (live.pixel(x, y) & 0xFFFFFF);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(form.writeRow(), (c.blocks / 2) % (kSpectrogramHeight + 1));
  }
}

}  // namespace
}  // namespace vorblin
