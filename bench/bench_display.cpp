// Drawing costs of the displays: one spectrogram row, the two panels of a
// refresh tick, and the whole start-up drawing.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cmath>
#include <memory>
#include <vector>

#include "app/changed_tiles.h"
#include "cold_caches.h"
#include "display/colour_scale.h"
#include "display/panels.h"
#include "display/scales.h"
#include "display/waterfall.h"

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
  state.counters["tick_share_percent"] =
      benchmark::Counter(0.021 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefreshTickDrawing);

// What a view does after each tick: find the tiles of both panels that
// differ from what is on screen and take them. The panels show two successive
// blocks of a 1 kHz sine at 48000 Hz and the spectra of two slightly different
// tones; each iteration compares one picture with the other, as the window
// does when the trace moves on, and leaves the other as the shown one.
void BM_ChangedTiles(benchmark::State& state) {
  struct Panel {
    QImage pictures[2];
    QRect box;  // the drawing's changed box, both ticks together
  };
  const auto take = [](Surface& s, Panel& p, int i) {
    p.pictures[i] = s.image().copy();
    p.box |= s.takeDirty();
  };
  Panel scope, spectrum;
  Surface scopeSurface(kPanelWidth, kScopeHeight, kFace);
  Surface spectrumSurface(kPanelWidth, kSpectrumHeight, kFace);
  for (int block = 0; block < 2; ++block) {
    SampleBuffer samples{};
    for (int i = 0; i < kBlockSamples; ++i) {
      const double t = static_cast<double>(block * kBlockSamples + i) / 48000.0;
      samples[i] = static_cast<Sample>(20000.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * t));
    }
    DrawOscillogram(scopeSurface, samples);
    take(scopeSurface, scope, block);
    MagnitudeArray m{};
    for (int k = 0; k < kMagnitudeCount; ++k)
      m[k] = 40.0f * std::exp(-0.05f * std::abs(static_cast<float>(k - 21 - block))) + 0.3f * (k % 5);
    DrawSpectrum(spectrumSurface, m);
    take(spectrumSurface, spectrum, block);
  }
  QImage shown[2] = {scope.pictures[0].copy(), spectrum.pictures[0].copy()};
  int next = 1;
  int rects = 0;
  for (auto _ : state) {
    const QRegion a = takeChangedTiles(scope.pictures[next], shown[0], scope.box);
    const QRegion b = takeChangedTiles(spectrum.pictures[next], shown[1], spectrum.box);
    rects = a.rectCount() + b.rectCount();
    benchmark::DoNotOptimize(shown[0].constBits());
    benchmark::DoNotOptimize(shown[1].constBits());
    next ^= 1;
  }
  state.counters["rects"] = rects;
}
BENCHMARK(BM_ChangedTiles);

// Nothing changed: every tile of both panels is compared and none taken.
void BM_ChangedTilesNone(benchmark::State& state) {
  Surface scope(kPanelWidth, kScopeHeight, kFace);
  SampleBuffer samples{};
  for (int i = 0; i < kBlockSamples; ++i) samples[i] = static_cast<Sample>(20000.0 * std::sin(i * 0.07));
  DrawOscillogram(scope, samples);
  Surface spectrum(kPanelWidth, kSpectrumHeight, kFace);
  DrawSpectrum(spectrum, someMagnitudes());
  QImage shown[2] = {scope.image().copy(), spectrum.image().copy()};
  const QRect box(0, 0, kPanelWidth, kScopeHeight);
  for (auto _ : state) {
    benchmark::DoNotOptimize(takeChangedTiles(scope.image(), shown[0], box));
    benchmark::DoNotOptimize(takeChangedTiles(spectrum.image(), shown[1], box));
  }
}
BENCHMARK(BM_ChangedTilesNone);

// Both panels through whole ticks, as the window runs them at 48000 Hz
// with a 1 kHz tone: each tick draws the block two blocks on (the trace
// moves by a third of its period) and a spectrum whose floor varies by a
// row or two, then takes the tiles that differ from what is shown within
// the drawing's changed box.
//
// With argument 1 every tick starts with cold caches (cold_caches.h). In
// the running window the panels' drawing and comparison take about as long
// as the cold figure, two to three times the warm one: what a tick reads
// and writes costs more than what it computes.
void BM_PanelTicks(benchmark::State& state) {
  ColdCaches caches(state.range(0) != 0);
  constexpr int kTicks = 6;
  std::vector<SampleBuffer> blocks(kTicks);
  std::vector<MagnitudeArray> spectra(kTicks);
  std::uint32_t noise = 12345;
  for (int t = 0; t < kTicks; ++t) {
    for (int i = 0; i < kBlockSamples; ++i) {
      const double n = 2.0 * t * kBlockSamples + i;
      blocks[t][i] = static_cast<Sample>(16384.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * n / 48000.0));
    }
    for (int k = 0; k < kMagnitudeCount; ++k) {
      noise = noise * 1664525u + 1013904223u;
      spectra[t][k] = (k >= 9 && k <= 12 ? 300.0f : 0.0f) + static_cast<float>(noise >> 24) / 128.0f;
    }
  }
  Surface scope(kPanelWidth, kScopeHeight, kFace);
  Surface spectrum(kPanelWidth, kSpectrumHeight, kFace);
  QImage shownScope = scope.image().copy(), shownSpectrum = spectrum.image().copy();
  int t = 0;
  QRegion taken[2];  // the last tick's, counted after the timing
  for (auto _ : state) {
    caches.evict(state);
    DrawOscillogram(scope, blocks[t]);
    DrawSpectrum(spectrum, spectra[t]);
    taken[0] = takeChangedTiles(scope.image(), shownScope, scope.takeDirty());
    taken[1] = takeChangedTiles(spectrum.image(), shownSpectrum, spectrum.takeDirty());
    benchmark::DoNotOptimize(shownScope.constBits());
    benchmark::DoNotOptimize(shownSpectrum.constBits());
    t = (t + 1) % kTicks;
  }
  qsizetype pixels = 0;
  for (const QRegion& r : taken)
    for (const QRect& rect : r) pixels += static_cast<qsizetype>(rect.width()) * rect.height();
  state.counters["pixels_taken"] = static_cast<double>(pixels);
}
BENCHMARK(BM_PanelTicks)->Arg(0)->Arg(1);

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
