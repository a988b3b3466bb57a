// Cost of the exact transform, of one whole block notice and of the
// spectrogram level, beside the same steps in x87 long double on x86-64.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>

#include "../tests/analysis/x87_reference.h"
#include "analysis/block_analysis.h"
#include "analysis/fft.h"
#include "capture/double_buffer.h"
#include "cold_caches.h"
#include "display/waterfall.h"

namespace {

using namespace vorblin;

std::array<float, 1024> transformInput() {
  std::array<float, 1024> input{};
  for (int i = 0; i < 512; ++i) input[i] = static_cast<float>(std::sin(i * 0.1));
  return input;
}

void BM_ComputeFFT_1024(benchmark::State& state) {
  const std::array<float, 1024> input = transformInput();
  std::array<float, 1024> re{}, im{};
  for (auto _ : state) {
    re = input;
    im.fill(0.0f);
    ComputeFFT(re.data(), im.data(), 1024);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_ComputeFFT_1024);

// The same transform on the platform's baseline vector unit (SSE2 on x86-64),
// as on a processor without AVX2.
void BM_ComputeFFT_1024_BaselineLanes(benchmark::State& state) {
  const std::array<float, 1024> input = transformInput();
  std::array<float, 1024> re{}, im{};
  for (auto _ : state) {
    re = input;
    im.fill(0.0f);
    detail::ComputeFFT(re.data(), im.data(), 1024, detail::Lanes::Baseline);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_ComputeFFT_1024_BaselineLanes);

// A complex input (every Im cell nonzero), which takes none of the
// butterflies for real data.
void BM_ComputeFFT_1024_ComplexInput(benchmark::State& state) {
  const std::array<float, 1024> input = transformInput();
  std::array<float, 1024> re{}, im{};
  for (auto _ : state) {
    re = input;
    for (int i = 0; i < 1024; ++i) im[i] = input[(i * 7) % 512] * 0.5f + 0x1p-10f;
    ComputeFFT(re.data(), im.data(), 1024);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_ComputeFFT_1024_ComplexInput);

void fillBuffers(AnalysisState& st) {
  for (int i = 0; i < kBlockSamples; ++i) {
    st.BufferA[i] = static_cast<Sample>(8000 * std::sin(i * 0.13));
    st.BufferB[i] = static_cast<Sample>(6000 * std::cos(i * 0.07));
  }
}

// With argument 1 every block starts with cold caches, as the window's
// tick does (cold_caches.h).
void BM_MMWimData_Block(benchmark::State& state) {
  AnalysisState st;
  fillBuffers(st);
  ColdCaches caches(state.range(0) != 0);
  for (auto _ : state) {
    caches.evict(state);
    MMWimData(st, [](BlockId) {});
    benchmark::DoNotOptimize(st.Magnitude.data());
  }
  // Real time at 48000 Hz needs 93.75 blocks per second; the ratio is the
  // headroom of the analysis alone.
  state.counters["realtime_x_at_48k"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / (48000.0 / 512.0), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MMWimData_Block)->Arg(0)->Arg(1);

// The levels of one spectrogram row (511 bins) at the start-up sensitivity.
MagnitudeArray rowMagnitudes() {
  MagnitudeArray m{};
  for (int k = 0; k < kMagnitudeCount; ++k) m[k] = static_cast<float>(std::exp2((k % 97) * 0.1 - 2.0));
  return m;
}

void BM_SpectrogramLevel_Row(benchmark::State& state) {
  const MagnitudeArray m = rowMagnitudes();
  for (auto _ : state) {
    int sum = 0;
    for (float v : m) sum += SpectrogramLevel(v, 0.5f);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SpectrogramLevel_Row);

#if VORBLIN_HAVE_X87

void BM_ComputeFFT_1024_x87(benchmark::State& state) {
  const std::array<float, 1024> input = transformInput();
  std::array<float, 1024> re{}, im{};
  for (auto _ : state) {
    re = input;
    im.fill(0.0f);
    x87::x87Transform(re.data(), im.data(), 1024);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_ComputeFFT_1024_x87);

// The same work as one block notice: convert, clear, transform, 511 roots.
void BM_AnalyseBlock_x87(benchmark::State& state) {
  AnalysisState st;
  fillBuffers(st);
  bool b = false;
  for (auto _ : state) {
    const SampleBuffer& source = b ? st.BufferB : st.BufferA;
    b = !b;
    for (int i = 0; i < kTransformLength; ++i)
      st.ReBuf[i] = static_cast<float>(static_cast<long double>(source[i]) / 32768.0L);
    FillArray(st.ImBuf.data(), kTransformLength, 0.0f);
    x87::x87Transform(st.ReBuf.data(), st.ImBuf.data(), kTransformLength);
    for (int k = 1; k <= kMagnitudeCount; ++k) st.Magnitude[k - 1] = x87::x87Magnitude(st.ReBuf[k], st.ImBuf[k]);
    benchmark::DoNotOptimize(st.Magnitude.data());
  }
}
BENCHMARK(BM_AnalyseBlock_x87);

void BM_SpectrogramLevel_Row_x87Log10(benchmark::State& state) {
  const MagnitudeArray m = rowMagnitudes();
  for (auto _ : state) {
    int sum = 0;
    for (float v : m) sum += x87::x87Level(v, 0.5f);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SpectrogramLevel_Row_x87Log10);

#endif

}  // namespace
