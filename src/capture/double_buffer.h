#pragma once
// The window's two capture blocks and their alternation: the device fills
// one block while the other waits, and each block that comes back has the
// other one queued before it is analysed. The analysis itself is "block in,
// magnitudes out" (analysis/block_analysis.h); the window's capture keeps
// its two blocks here, next to the device that fills them.

#include <functional>

#include "analysis/block_analysis.h"
#include "core/block.h"

namespace vorblin {

// The two capture blocks: block A's data area is BufferA, block B's is BufferB.
enum class BlockId { A, B };

// The window's analysis state: the spectrum and the two capture blocks that
// the device fills by turns.
struct AnalysisState : BlockSpectrum {
  SampleBuffer BufferA{};
  SampleBuffer BufferB{};
  bool FillingB = false;  // true while block B is the one queued with the device

  SampleBuffer& buffer(BlockId id) { return id == BlockId::A ? BufferA : BufferB; }
};

// The bookkeeping of a returned block, without the analysis: decides by
// FillingB alone which block has come back, asks `queueBlock` to queue the
// other one and flips FillingB. Returns the block that came back. For
// callers that analyse only the blocks whose magnitudes they read.
BlockId QueueOtherBlock(AnalysisState& state, const std::function<void(BlockId)>& queueBlock);

// The block-complete notice handler: QueueOtherBlock, then the analysis of
// the returned block's buffer. Returns the block that was analysed.
BlockId MMWimData(AnalysisState& state, const std::function<void(BlockId)>& queueBlock);

}  // namespace vorblin
