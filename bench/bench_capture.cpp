// The real-time side of the recording device: what PortAudio's callback does
// per buffer (copy into the ring), and what the delivery thread does to take
// it out again.
#include <benchmark/benchmark.h>

#include <vector>

#include "capture/sample_ring.h"

namespace {

void BM_RingWriteThenRead(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  vorblin::SampleRing ring(1 << 16);
  std::vector<vorblin::Sample> in(frames, 123), out(frames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.write(in.data(), frames));
    benchmark::DoNotOptimize(ring.read(out.data(), frames));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_RingWriteThenRead)->Arg(64)->Arg(512)->Arg(4096);

}  // namespace
