#include "capture/capture.h"

namespace vorblin {

namespace {

std::unique_ptr<WaveHeader> blockHeader(SampleBuffer& buffer) {
  auto header = std::make_unique<WaveHeader>();
  header->lpData = buffer.data();
  header->dwBufferLength = kBlockBytes;  // 512 samples: the buffer's second half stays zero
  header->dwBytesRecorded = 0;
  header->dwUser = 0;
  header->dwFlags = 0;
  header->dwLoops = 1;
  return header;
}

CaptureSupervisor::Settings windowTimings() {
  CaptureSupervisor::Settings settings;
  settings.stallTime = Capture::kStallTime;
  settings.watchInterval = Capture::kReconnectInterval;
  // A failed open is tried again at every look of the watch.
  settings.retryFirst = settings.retryCeiling = std::chrono::milliseconds(0);
  settings.whenStalled = CaptureSupervisor::WhenStalled::Reconnect;
  settings.queuedBlocks = 1;  // one block queued with the device, the other waiting
  return settings;
}

}  // namespace

Capture::Capture(WaveInDevice& device, AnalysisState& state, Dialogs& dialogs)
    : device_(device),
      state_(state),
      dialogs_(dialogs),
      receiver_([this](const WaveInNotice& notice) {
        noticeArrived(notice);
        if (handler_) handler_();
      }),
      supervisor_(windowTimings(), device, receiver_) {
  supervisor_.setOutcomeHandler([this](const CaptureOutcome& outcome) { showError(outcome); });
  supervisor_.setBeforeStart([this] {
    state_.FillingB = false;
    arrived_ = taken_ = 0;
  });
}

void Capture::noticeArrived(const WaveInNotice& notice) {
  if (open_ && supervisor_.blockArrived(notice.handle)) ++arrived_;
}

bool Capture::takeFreshInput() {
  // No device open (a failed open, a failed reopen at a rate change): no
  // block can come, so no row is new.
  if (!open_ || !supervisor_.supervising() || handle().isNone()) return false;
  if (inputStalled()) return false;
  if (arrived_ > 0 && arrived_ == taken_) return false;
  taken_ = arrived_;
  return true;
}

void Capture::checkInput() {
  if (open_) supervisor_.watch();
}

bool Capture::retryInput() { return open_ && supervisor_.retryNow(); }

Capture::~Capture() { CloseCapture(); }

// The window's boxes for the steps of its first open, in the order they fail.
void Capture::showError(const CaptureOutcome& outcome) {
  const QString* text = nullptr;
  switch (outcome.kind) {
    case CaptureOutcome::Kind::NoDevice:
      text = &kNoRecordingDevice;
      break;
    case CaptureOutcome::Kind::FormatRefused:
      text = &kFormatRefused;
      break;
    case CaptureOutcome::Kind::OpenFailed:
      text = &kOpenFailed;
      break;
    case CaptureOutcome::Kind::PrepareFailed:
      text = &kPrepareFailed;
      break;
    default:
      return;
  }
  dialogs_.messageBox(kDeviceErrorCaption, *text);
}

void Capture::OpenCapture(std::uint32_t SampleRate) {
  if (open_) CloseCapture();
  supervisor_.setRate(SampleRate);
  // Every box runs a nested event loop that may dispatch notices; the
  // capture counts as open only once all its cells exist (open_ is set last).
  HeaderA = blockHeader(state_.BufferA);
  HeaderB = blockHeader(state_.BufferB);
  supervisor_.openBlocks({HeaderA.get(), HeaderB.get()}, true);
  open_ = true;
}

void Capture::StartCapture() {
  if (!open_) return;
  supervisor_.startBlocks();  // FillingB false, block A queued, input started
}

void Capture::QueueBlock(BlockId block) {
  if (!open_) return;
  supervisor_.queueBlock(headerFor(block));
}

void Capture::CloseCapture() {
  if (!open_) return;
  open_ = false;
  supervisor_.closeBlocks();
  HeaderA.reset();
  HeaderB.reset();
}

}  // namespace vorblin
