#pragma once
// The live pipeline in one place: the capture, the analysis state it writes
// into, and the wiring of every block notice to the block analysis.
//
// For each notice (on the user-interface thread, after the capture copied the
// samples into the returned block's buffer) MMWimData queues the other block
// with QueueBlock, flips FillingB and analyses the returned block into
// Magnitude; then the `afterBlock` hook runs with the block that was
// analysed. An error escaping either is shown in the error box of the
// pipeline's dialogs and the program goes on, as for every event handler.
// The window has the analysis wait until a tick reads the magnitudes
// (analyseOnDemand).
//
// The window and the capture tests record through it. Two other programs
// join the analysis further down and do not use it:
// - vorblin-render reads blocks from a file, not a device: it hands each
//   block to the plain block analysis (AnalyseBlock), and it skips the
//   transform of blocks that no output uses;
// - vorblin-monitor opens the device as a stream whose samples go from the
//   device's thread into its own feed (no blocks queued), survives a lost
//   device by reopening it, and analyses on its writer thread.

#include <functional>
#include <optional>

#include "capture/capture.h"
#include "capture/double_buffer.h"
#include "capture/wave_in.h"
#include "platform/dialogs.h"
#include "platform/error_guard.h"

namespace vorblin {

class CapturePipeline {
 public:
  using BlockHook = std::function<void(BlockId analysed)>;

  // `device` and `dialogs` must outlive the pipeline. Create it on the
  // user-interface thread, as the capture it owns.
  CapturePipeline(WaveInDevice& device, Dialogs& dialogs);
  CapturePipeline(const CapturePipeline&) = delete;
  CapturePipeline& operator=(const CapturePipeline&) = delete;

  // Run after the analysis of each block; empty by default.
  void setAfterBlock(BlockHook hook) { afterBlock_ = std::move(hook); }

  // From now on each notice only does the block's bookkeeping, and the
  // returned block is analysed when analyseLatest() asks for it. A reader
  // that looks at the magnitudes only now and then (the window, once a tick,
  // with two blocks a tick) so skips the transforms whose magnitudes the
  // next block would overwrite unseen; what it reads is the same. The hook
  // then runs before the analysis.
  void analyseOnDemand() { onDemand_ = true; }
  // Brings the magnitudes up to date: analyses the block that came back last
  // unless that is done already.
  void analyseLatest();

  AnalysisState& state() { return state_; }
  Capture& capture() { return capture_; }

 private:
  void blockReturned();

  // The state first: the capture that writes into it is destroyed before it.
  AnalysisState state_;
  ErrorGuard guard_;
  Capture capture_;
  BlockHook afterBlock_;
  bool onDemand_ = false;
  // The block that came back last, while its analysis waits. Its buffer is
  // written only when it comes back again, and that makes it the one waiting
  // again, so the wait changes nothing that the analysis reads.
  std::optional<BlockId> unanalysed_;
};

}  // namespace vorblin
