#include "analysis/block_analysis.h"

#include <cstdint>
#include <cstring>

#include "analysis/fft.h"
#include "analysis/extended.h"
#include "analysis/extended_lanes.h"

namespace vorblin {

void AnalyseBuffer(AnalysisState& state, const SampleBuffer& source) {
  typedef std::int16_t Samples8 __attribute__((vector_size(16)));
  typedef float Floats8 __attribute__((vector_size(32)));
  static_assert(kTransformLength % 8 == 0);
  // Exact: every 16-bit sample divided by 2^15 fits a float.
  for (int i = 0; i < kTransformLength; i += 8) {
    Samples8 v;
    std::memcpy(&v, source.data() + i, sizeof v);
    const Floats8 f = __builtin_convertvector(v, Floats8) * 0x1p-15f;
    std::memcpy(state.ReBuf.data() + i, &f, sizeof f);
  }
  FillArray(state.ImBuf.data(), kTransformLength, 0.0f);
  ComputeFFT(state.ReBuf.data(), state.ImBuf.data(), kTransformLength);
  // Squares, sum and root with a 64-bit significand, stored as float.
  int k = 1;
  for (; k + 3 <= kMagnitudeCount; k += 4)
    lanes::store(state.Magnitude.data() + k - 1,
                 lanes::HypotToFloat4(lanes::load(state.ReBuf.data() + k), lanes::load(state.ImBuf.data() + k)));
  for (; k <= kMagnitudeCount; ++k) state.Magnitude[k - 1] = HypotToFloat(state.ReBuf[k], state.ImBuf[k]);
}

BlockId ReturnBlock(AnalysisState& state, const std::function<void(BlockId)>& queueBlock) {
  // The flag alone says which block has come back; the notice's own header
  // is not consulted.
  if (state.FillingB) {
    queueBlock(BlockId::A);
    state.FillingB = false;
    return BlockId::B;
  }
  queueBlock(BlockId::B);
  state.FillingB = true;
  return BlockId::A;
}

BlockId MMWimData(AnalysisState& state, const std::function<void(BlockId)>& queueBlock) {
  const BlockId returned = ReturnBlock(state, queueBlock);
  AnalyseBuffer(state, state.buffer(returned));
  return returned;
}

}  // namespace vorblin
