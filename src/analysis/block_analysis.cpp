#include "analysis/block_analysis.h"

#include "analysis/fft.h"
#include "platform/extended.h"

namespace vorblin {

void AnalyseBuffer(AnalysisState& state, const SampleBuffer& source) {
  // Exact: every 16-bit sample divided by 2^15 fits a float.
  for (int i = 0; i < kTransformLength; ++i) state.ReBuf[i] = static_cast<float>(source[i]) * 0x1p-15f;
  FillArray(state.ImBuf.data(), kTransformLength, 0.0f);
  ComputeFFT(state.ReBuf.data(), state.ImBuf.data(), kTransformLength);
  // Squares, sum and root with a 64-bit significand, stored as float.
  for (int k = 1; k <= kMagnitudeCount; ++k)
    state.Magnitude[k - 1] = HypotToFloat(state.ReBuf[k], state.ImBuf[k]);
}

BlockId MMWimData(AnalysisState& state, const std::function<void(BlockId)>& queueBlock) {
  // The flag alone says which block has come back; the notice's own header
  // is not consulted.
  BlockId returned;
  if (state.FillingB) {
    queueBlock(BlockId::A);
    state.FillingB = false;
    returned = BlockId::B;
  } else {
    queueBlock(BlockId::B);
    state.FillingB = true;
    returned = BlockId::A;
  }
  AnalyseBuffer(state, state.buffer(returned));
  return returned;
}

}  // namespace vorblin
