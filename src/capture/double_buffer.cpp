#include "capture/double_buffer.h"

namespace vorblin {

BlockId QueueOtherBlock(AnalysisState& state, const std::function<void(BlockId)>& queueBlock) {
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
  const BlockId returned = QueueOtherBlock(state, queueBlock);
  AnalyseBuffer(state, state.buffer(returned));
  return returned;
}

}  // namespace vorblin
