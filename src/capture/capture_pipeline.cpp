#include "capture/capture_pipeline.h"

namespace vorblin {

CapturePipeline::CapturePipeline(WaveInDevice& device, Dialogs& dialogs)
    : guard_(dialogs), capture_(device, state_, dialogs) {
  capture_.setNoticeHandler([this] { blockReturned(); });
}

void CapturePipeline::blockReturned() {
  guard_.run([this] {
    const BlockId analysed = MMWimData(state_, [this](BlockId block) { capture_.QueueBlock(block); });
    if (afterBlock_) afterBlock_(analysed);
  });
}

}  // namespace vorblin
