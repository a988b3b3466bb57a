#pragma once
// The block analysis: a block of samples in, its 511 magnitudes out. The
// window's two capture blocks and their alternation live with the capture
// (capture/double_buffer.h).

#include <array>

#include "core/block.h"

namespace vorblin {

// Entry k - 1 holds the magnitude of bin k.
using MagnitudeArray = std::array<float, kMagnitudeCount>;

// The transform's working arrays and its result: what the plain block
// analysis needs.
struct BlockSpectrum {
  std::array<float, kTransformLength> ReBuf{};
  std::array<float, kTransformLength> ImBuf{};
  MagnitudeArray Magnitude{};
};

// Converts `source` (all 1024 cells) to reals, transforms it and stores the
// magnitudes of bins 1..511 in state.Magnitude.
void AnalyseBuffer(BlockSpectrum& state, const SampleBuffer& source);

// Block in, magnitudes out: the kBlockSamples samples of `block`, followed by
// zeros up to the transform length as in every block the window analyses,
// transformed; the magnitudes of bins 1..511 land in spectrum.Magnitude. The
// same numbers, bit for bit, as AnalyseBuffer of a buffer that holds the
// block in its first half. For callers with a stream of blocks (the
// renderer, the monitor); the window's capture alternates its two blocks
// with MMWimData (capture/double_buffer.h).
void AnalyseBlock(BlockSpectrum& spectrum, const Sample* block);

}  // namespace vorblin
