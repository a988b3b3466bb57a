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

// The transform's working arrays and its result: what the plain block
// analysis needs.
struct BlockSpectrum {
  std::array<float, kTransformLength> ReBuf{};
  std::array<float, kTransformLength> ImBuf{};
  MagnitudeArray Magnitude{};
};

// The window's analysis state: the spectrum and the two capture blocks that
// the device fills by turns.
struct AnalysisState : BlockSpectrum {
  SampleBuffer BufferA{};
  SampleBuffer BufferB{};
  bool FillingB = false;  // true while block B is the one queued with the device

  SampleBuffer& buffer(BlockId id) { return id == BlockId::A ? BufferA : BufferB; }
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
// with MMWimData.
void AnalyseBlock(BlockSpectrum& spectrum, const Sample* block);

// The block-complete notice handler. Decides by FillingB alone which block has
// come back, asks `queueBlock` to queue the other one, flips FillingB and
// analyses the returned block's buffer. Returns the block that was analysed.
BlockId MMWimData(AnalysisState& state, const std::function<void(BlockId)>& queueBlock);

// MMWimData without the analysis: the bookkeeping of a returned block, for
// callers that analyse only the blocks whose magnitudes they read. Returns
// the block that came back.
BlockId ReturnBlock(AnalysisState& state, const std::function<void(BlockId)>& queueBlock);

}  // namespace vorblin
