// Cost of the exact transform and of one whole block notice.
#include <benchmark/benchmark.h>

#include <cmath>

#include "analysis/block_analysis.h"
#include "analysis/fft.h"

namespace {

using namespace vorblin;

void BM_ComputeFFT_1024(benchmark::State& state) {
  std::array<float, 1024> input{}, re{}, im{};
  for (int i = 0; i < 512; ++i) input[i] = static_cast<float>(std::sin(i * 0.1));
  for (auto _ : state) {
    re = input;
    im.fill(0.0f);
    ComputeFFT(re.data(), im.data(), 1024);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_ComputeFFT_1024);

void BM_MMWimData_Block(benchmark::State& state) {
  AnalysisState st;
  for (int i = 0; i < kBlockSamples; ++i) {
    st.BufferA[i] = static_cast<Sample>(8000 * std::sin(i * 0.13));
    st.BufferB[i] = static_cast<Sample>(6000 * std::cos(i * 0.07));
  }
  for (auto _ : state) {
    MMWimData(st, [](BlockId) {});
    benchmark::DoNotOptimize(st.Magnitude.data());
  }
  // Real time at 48000 Hz needs 93.75 blocks per second; the ratio is the
  // headroom of the analysis alone.
  state.counters["realtime_x_at_48k"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / (48000.0 / 512.0), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MMWimData_Block);

}  // namespace
