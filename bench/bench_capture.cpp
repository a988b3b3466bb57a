// The real-time side of the recording device: what PortAudio's callback does
// per buffer (copy into the ring), and what the delivery thread does to take
// it out again; and what one quiet retry of a failed open costs the
// user-interface thread while no sound system answers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "capture/sample_ring.h"
#include "capture/wave_in.h"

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

// The capture's watchdog retries a failed open every 2 s; while nothing is
// there each retry ends at the device count, read afresh through the
// system's device: the PulseAudio server is asked (nobody answers at the
// address), then PortAudio is initialised again and probes the cards.
void BM_DeviceCountWithoutSoundServer(benchmark::State& state) {
  setenv("PULSE_SERVER", "unix:/nonexistent/vorblin-bench/native", 1);
  auto device = vorblin::makeSystemDevice();
  for (auto _ : state) benchmark::DoNotOptimize(device->numDevs());
}
BENCHMARK(BM_DeviceCountWithoutSoundServer)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
