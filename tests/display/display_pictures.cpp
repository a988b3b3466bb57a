// Renders the displays to PNG files for looking at them: the spectrogram
// after 230 rows of a synthetic signal (a rising sweep, a steady tone, a hum
// and noise), the colour bar, both scales, the two panels, and all of them
// laid out as in the main window (also three times enlarged).
//
// Usage: display_pictures [output-dir] [sampling-rate]

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <cmath>
#include <cstdio>

#include "display/colour_scale.h"
#include "display/panels.h"
#include "display/scales.h"
#include "display/waterfall.h"

using namespace vorblin;

namespace {

constexpr Colour kFace = 0xC8D0D4;  // a button-face grey

// A peak of `height` at `bin` (fractional), a few bins wide.
void addPeak(MagnitudeArray& m, double bin, double height) {
  for (int k = 1; k <= kMagnitudeCount; ++k) {
    const double d = (k - bin) / 1.5;
    m[k - 1] += static_cast<float>(height * std::exp(-d * d));
  }
}

MagnitudeArray syntheticRow(int row, QRandomGenerator& rng) {
  MagnitudeArray m{};
  for (float& v : m) v = static_cast<float>(1.5 + 6.0 * rng.generateDouble() * rng.generateDouble());
  addPeak(m, 4.0 + row * 0.55, 900.0);                   // sweep across the image
  addPeak(m, 40.0, 120.0 + 80.0 * std::sin(row / 9.0));  // a warbling tone
  addPeak(m, 6.0, 40.0);                                 // hum and its harmonic
  addPeak(m, 12.0, 25.0);
  // A band of rising strength, showing the whole colour scale.
  for (int k = 90; k <= 128; ++k) m[k - 1] += static_cast<float>(std::pow(10.0, (k - 90) / 14.0) * (row % 60 < 30));
  return m;
}

bool save(const QImage& image, const QString& path) {
  if (!image.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

// The scales let the face colour through where they are white.
void drawSeeThrough(QPainter& p, int x, int y, const QImage& image) {
  QImage copy = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb key = image.pixel(0, image.height() - 1);
  for (int row = 0; row < copy.height(); ++row)
    for (int col = 0; col < copy.width(); ++col)
      if (copy.pixel(col, row) == key) copy.setPixel(col, row, qRgba(0, 0, 0, 0));
  p.drawImage(x, y, copy);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("out/pictures");
  const uint32_t rate = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 44100;
  QDir().mkpath(dir);

  Surface spectrogram(kSpectrogramWidth, kSpectrogramHeight);
  Surface bar(kColourBarWidth, kColourBarHeight);
  Surface timeScale(kTimeScaleWidth, kSpectrogramHeight);
  Surface frequencyScale(kFrequencyScaleWidth, kFrequencyScaleHeight);
  Surface scope(kPanelWidth, kScopeHeight, kFace);
  Surface spectrum(kPanelWidth, kSpectrumHeight, kFace);
  ColourTable table{};
  int32_t writeRow = 0;

  // The start-up drawing.
  ClearSpectrogram(spectrogram);
  DrawTimeScale(timeScale, rate);
  DrawFrequencyScale(frequencyScale, rate);
  DrawColorBar(bar);
  ReadColorTable(bar, table);
  DrawGrid(spectrogram, rate);
  DrawColonyLabel(spectrogram, QStringLiteral("42"));

  // 230 ticks less a few, so that the cursor line stands inside the picture.
  QRandomGenerator rng(7);
  MagnitudeArray last{};
  for (int row = 0; row < 220; ++row) {
    SetCursorPen(spectrogram);
    last = syntheticRow(row, rng);
    AddRow(spectrogram, writeRow, last, 0.5f, rate, table);
  }

  SampleBuffer samples{};
  for (int i = 0; i < kBlockSamples; ++i)
    samples[i] = static_cast<Sample>(
        std::lrint(14000.0 * std::sin(i * 0.09) + 6000.0 * std::sin(i * 0.71) + 1500.0 * (rng.generateDouble() - 0.5)));
  DrawOscillogram(scope, samples);
  MagnitudeArray bars = last;
  for (float& v : bars) v = std::min(v / 3.0f, 60.0f);
  DrawSpectrum(spectrum, bars);

  bool ok = save(spectrogram.image(), dir + "/spectrogram.png") && save(bar.image(), dir + "/colour_bar.png") &&
            save(timeScale.image(), dir + "/time_scale.png") &&
            save(frequencyScale.image(), dir + "/frequency_scale.png") &&
            save(scope.image(), dir + "/oscillogram.png") && save(spectrum.image(), dir + "/spectrum.png");

  // The window's client area: panels on top, spectrogram with its scales and bar below.
  QImage window(428, 433, QImage::Format_RGB32);
  window.fill(toQRgb(kFace));
  {
    QPainter p(&window);
    p.drawImage(8, 185, spectrogram.image());
    drawSeeThrough(p, 2, 414, frequencyScale.image());
    p.drawImage(273, 184, bar.image());
    drawSeeThrough(p, 0, 185, timeScale.image());
    p.drawImage(8, 100, spectrum.image());
    p.drawImage(8, 0, scope.image());
  }
  ok = ok && save(window, dir + "/window.png") &&
       save(window.scaled(window.size() * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation), dir + "/window_x3.png");
  return ok ? 0 : 1;
}
