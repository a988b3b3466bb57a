#include "analysis/block_analysis.h"

#include <cstdint>
#include <cstring>

#include "analysis/extended.h"
#include "analysis/extended_lanes.h"
#include "analysis/fft.h"

namespace vorblin {

namespace {

// The transform and the magnitudes of what ReBuf holds, with ImBuf's
// cells +0 (ComputeRealFFT writes them without reading them).
void TransformAndMagnitudes(BlockSpectrum& state) {
  ComputeRealFFT(state.ReBuf.data(), state.ImBuf.data(), kTransformLength);
  // Squares, sum and root with a 64-bit significand, stored as float.
  int k = 1;
  for (; k + 3 <= kMagnitudeCount; k += 4)
    lanes::store(state.Magnitude.data() + k - 1,
                 lanes::HypotToFloat4(lanes::load(state.ReBuf.data() + k), lanes::load(state.ImBuf.data() + k)));
  for (; k <= kMagnitudeCount; ++k) state.Magnitude[k - 1] = HypotToFloat(state.ReBuf[k], state.ImBuf[k]);
}

// Exact: every 16-bit sample divided by 2^15 fits a float.
void ToReals(float* out, const Sample* in, int count) {
  typedef std::int16_t Samples8 __attribute__((vector_size(16)));
  typedef float Floats8 __attribute__((vector_size(32)));
  for (int i = 0; i < count; i += 8) {
    Samples8 v;
    std::memcpy(&v, in + i, sizeof v);
    const Floats8 f = __builtin_convertvector(v, Floats8) * 0x1p-15f;
    std::memcpy(out + i, &f, sizeof f);
  }
}

}  // namespace

void AnalyseBlock(BlockSpectrum& spectrum, const Sample* block) {
  static_assert(kBlockSamples % 8 == 0);
  ToReals(spectrum.ReBuf.data(), block, kBlockSamples);
  // A zero sample is 0.0f: the padding reads as AnalyseBuffer's zero cells.
  FillArray(spectrum.ReBuf.data() + kBlockSamples, kTransformLength - kBlockSamples, 0.0f);
  TransformAndMagnitudes(spectrum);
}

void AnalyseBuffer(BlockSpectrum& state, const SampleBuffer& source) {
  static_assert(kTransformLength % 8 == 0);
  ToReals(state.ReBuf.data(), source.data(), kTransformLength);
  TransformAndMagnitudes(state);
}

}  // namespace vorblin
