#pragma once
// A hive-like sound for the monitor's measurements: a 250 Hz hum with
// harmonics, a piping tone at 420 Hz that comes and goes, and noise. Made
// sample by sample from its index, so any stretch can be made on demand.
#include <cmath>
#include <cstdint>

#include "analysis/block_analysis.h"

namespace vorblin::monitor::bench {

inline Sample hiveSample(std::uint64_t i, std::uint32_t rate) {
  const double t = static_cast<double>(i) / rate;
  constexpr double kTwoPi = 6.283185307179586;
  double v = 3000 * std::sin(kTwoPi * 250 * t) + 1200 * std::sin(kTwoPi * 500 * t) + 500 * std::sin(kTwoPi * 750 * t);
  if (static_cast<std::uint64_t>(t) % 7 < 2) v += 1500 * std::sin(kTwoPi * 420 * t);
  // A cheap hash as noise.
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  v += static_cast<double>(static_cast<std::int16_t>(x >> 24)) / 50.0;
  return static_cast<Sample>(std::lrint(v));
}

}  // namespace vorblin::monitor::bench
