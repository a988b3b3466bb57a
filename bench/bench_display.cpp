// Drawing costs of the displays: one spectrogram row, the two panels of a
// refresh tick, and the whole start-up drawing.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cmath>
#include <memory>

#include "display/colour_scale.h"
#include "display/panels.h"
#include "display/scales.h"
#include "display/fft_image.h"

namespace vorblin {
namespace {

// Text needs a GUI application; the offscreen platform needs no display.
void ensureGuiApplication() {
  static std::unique_ptr<QGuiApplication> app;
  if (QCoreApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "vorblin_bench";
  static char* argv[] = {name, nullptr};
  app = std::make_unique<QGuiApplication>(argc, argv);
}

MagnitudeArray someMagnitudes() {
  MagnitudeArray m{};
  for (int k = 0; k < kMagnitudeCount; ++k) m[k] = 2.0f + 500.0f * std::exp(-0.01f * k) * (k % 7 == 0);
  return m;
}

ColourTable colourTable() {
  Surface bar(kColourBarWidth, kColourBarHeight);
  DrawColorBar(bar);
  ColourTable table{};
  ReadColorTable(bar, table);
  return table;
}

constexpr Colour kFace = 0xC8D0D4;

void BM_AddRow(benchmark::State& state) {
  Surface image(kSpectrogramWidth, kSpectrogramHeight);
  const ColourTable table = colourTable();
  const MagnitudeArray m = someMagnitudes();
  ClearSpectrogram(image);
  DrawGrid(image, 48000);
  SetCursorPen(image);
  int32_t row = 0;
  for (auto _ : state) {
    AddRow(image, row, m, 0.5f, 48000, table);
    benchmark::DoNotOptimize(image.image().constBits());
  }
}
BENCHMARK(BM_AddRow);

void BM_Panels(benchmark::State& state) {
  Surface scope(kPanelWidth, kScopeHeight, kFace);
  Surface spectrum(kPanelWidth, kSpectrumHeight, kFace);
  SampleBuffer samples{};
  for (int i = 0; i < kBlockSamples; ++i) samples[i] = static_cast<Sample>(20000.0 * std::sin(i * 0.07));
  MagnitudeArray m = someMagnitudes();
  for (float& v : m) v /= 10.0f;
  for (auto _ : state) {
    DrawOscillogram(scope, samples);
    DrawSpectrum(spectrum, m);
    benchmark::DoNotOptimize(scope.image().constBits());
    benchmark::DoNotOptimize(spectrum.image().constBits());
  }
}
BENCHMARK(BM_Panels);

// The tick's whole drawing: cursor pen, both panels and one row.
void BM_RefreshTickDrawing(benchmark::State& state) {
  Surface image(kSpectrogramWidth, kSpectrogramHeight);
  Surface scope(kPanelWidth, kScopeHeight, kFace);
  Surface spectrum(kPanelWidth, kSpectrumHeight, kFace);
  const ColourTable table = colourTable();
  const MagnitudeArray m = someMagnitudes();
  SampleBuffer samples{};
  for (int i = 0; i < kBlockSamples; ++i) samples[i] = static_cast<Sample>(20000.0 * std::sin(i * 0.07));
  ClearSpectrogram(image);
  DrawGrid(image, 48000);
  int32_t row = 0;
  for (auto _ : state) {
    SetCursorPen(image);
    DrawOscillogram(scope, samples);
    DrawSpectrum(spectrum, m);
    AddRow(image, row, m, 0.5f, 48000, table);
    benchmark::DoNotOptimize(image.image().constBits());
  }
  // Share of the 21 ms tick at 48000 Hz.
  state.counters["tick_share_percent"] = benchmark::Counter(
      0.021 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefreshTickDrawing);

void BM_StartUpDrawing(benchmark::State& state) {
  ensureGuiApplication();
  Surface image(kSpectrogramWidth, kSpectrogramHeight);
  Surface bar(kColourBarWidth, kColourBarHeight);
  Surface timeScale(kTimeScaleWidth, kSpectrogramHeight);
  Surface frequencyScale(kFrequencyScaleWidth, kFrequencyScaleHeight);
  ColourTable table{};
  for (auto _ : state) {
    ClearSpectrogram(image);
    DrawTimeScale(timeScale, 48000);
    DrawFrequencyScale(frequencyScale, 48000);
    DrawColorBar(bar);
    ReadColorTable(bar, table);
    DrawGrid(image, 48000);
    benchmark::DoNotOptimize(table.data());
  }
}
BENCHMARK(BM_StartUpDrawing);

}  // namespace
}  // namespace vorblin
