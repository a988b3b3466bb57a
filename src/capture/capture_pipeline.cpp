/*
 * Turns each block notice into queueing plus either immediate analysis or a remembered block that
 * analyseLatest() analyses later, at most once.
 */
#include "capture/capture_pipeline.h"

namespace vorblin {

CapturePipeline::CapturePipeline(WaveInDevice& device, Dialogs& dialogs)
    : guard_(dialogs), capture_(device, state_, dialogs) {
  capture_.setNoticeHandler([this] { blockReturned(); });
}

void CapturePipeline::blockReturned() {
  guard_.run([this] {
    const auto queue = [this](BlockId block) { capture_.QueueBlock(block); };
    BlockId returned;
    if (onDemand_) {
      returned = QueueOtherBlock(state_, queue);
      // Replaces a block still waiting: if A, then B return before analyseLatest() runs, only B is
      // analysed.
      unanalysed_ = returned;
    } else {
      returned = MMWimData(state_, queue);
    }
    if (afterBlock_) afterBlock_(returned);
  });
}

void CapturePipeline::analyseLatest() {
  if (!unanalysed_) return;
  const BlockId block = *unanalysed_;
  // Cleared first, so a block whose analysis throws is not tried again.
  unanalysed_.reset();
  AnalyseBuffer(state_, state_.buffer(block));
}

}  // namespace vorblin
