#pragma once
// The sample type and the block sizes that every layer shares: the device
// layer writes blocks of them, the analysis transforms them, the displays and
// the renderer read the results. No dependencies, so any layer may include it.

#include <array>
#include <cstdint>

namespace vorblin {

using Sample = std::int16_t;

inline constexpr int kTransformLength = 1024;  // points of every transform
inline constexpr int kBlockSamples = 512;      // samples the device writes per block
inline constexpr int kMagnitudeCount = 511;    // bins 1..511

// 1024 sample cells; the device writes cells 0..511, cells 512..1023 stay 0.
using SampleBuffer = std::array<Sample, kTransformLength>;

}  // namespace vorblin
