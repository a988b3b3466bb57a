#include "analysis/block_analysis.h"

#include <cmath>

#include "analysis/fft.h"

namespace vorblin {

void AnalyseBuffer(AnalysisState& state, const SampleBuffer& source) {
  using ext = long double;
  // Exact: every 16-bit sample divided by 2^15 fits a float.
  for (int i = 0; i < kTransformLength; ++i)
    state.ReBuf[i] = static_cast<float>(static_cast<ext>(source[i]) / 32768.0L);
  FillArray(state.ImBuf.data(), kTransformLength, 0.0f);
  ComputeFFT(state.ReBuf.data(), state.ImBuf.data(), kTransformLength);
  for (int k = 1; k <= kMagnitudeCount; ++k) {
    const ext re = state.ReBuf[k];
    const ext im = state.ImBuf[k];
    state.Magnitude[k - 1] = static_cast<float>(std::sqrt(re * re + im * im));
  }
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
