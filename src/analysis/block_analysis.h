#pragma once
// The analysis state shared by capture, analysis and the displays, and the
// handler that turns each returned capture block into 511 magnitudes.

#include <array>
#include <functional>

#include "core/block.h"

namespace vorblin {

// Entry k - 1 holds the magnitude of bin k.
using MagnitudeArray = std::array<float, kMagnitudeCount>;

// The two capture blocks: block A's data area is BufferA, block B's is BufferB.
enum class BlockId { A, B };

struct AnalysisState {
  SampleBuffer BufferA{};
  SampleBuffer BufferB{};
  std::array<float, kTransformLength> ReBuf{};
  std::array<float, kTransformLength> ImBuf{};
  MagnitudeArray Magnitude{};
  bool FillingB = false;  // true while block B is the one queued with the device

  SampleBuffer& buffer(BlockId id) { return id == BlockId::A ? BufferA : BufferB; }
};

// Converts `source` (all 1024 cells) to reals, transforms it and stores the
// magnitudes of bins 1..511 in state.Magnitude.
void AnalyseBuffer(AnalysisState& state, const SampleBuffer& source);

// The block-complete notice handler. Decides by FillingB alone which block has
// come back, asks `queueBlock` to queue the other one, flips FillingB and
// analyses the returned block's buffer. Returns the block that was analysed.
BlockId MMWimData(AnalysisState& state, const std::function<void(BlockId)>& queueBlock);

// MMWimData without the analysis: the bookkeeping of a returned block, for
// callers that analyse only the blocks whose magnitudes they read. Returns
// the block that came back.
BlockId ReturnBlock(AnalysisState& state, const std::function<void(BlockId)>& queueBlock);

}  // namespace vorblin
