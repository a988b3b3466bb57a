#pragma once
// Cold caches for a benchmark: in the running window the display server,
// the sound server and the other processes run between two ticks, and a
// tick finds little of its data or code still cached. Writing a buffer far
// larger than the processor's caches before an iteration, outside the
// timing, gives each iteration that start.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorblin {

class ColdCaches {
 public:
  // Cold when `cold`; otherwise evict() does nothing.
  explicit ColdCaches(bool cold) : words_(cold ? kBytes / sizeof(std::uint64_t) : 0) {}

  void evict(benchmark::State& state) {
    if (words_.empty()) return;
    state.PauseTiming();
    ++stamp_;
    for (std::uint64_t& word : words_) word = stamp_;
    benchmark::ClobberMemory();
    state.ResumeTiming();
  }

 private:
  static constexpr std::size_t kBytes = std::size_t{64} << 20;
  std::vector<std::uint64_t> words_;
  std::uint64_t stamp_ = 0;
};

}  // namespace vorblin
