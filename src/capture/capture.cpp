#include "capture/capture.h"

#include <algorithm>

namespace vorblin {

namespace {

PcmWaveFormat monoPcm16(std::uint32_t sampleRate) {
  PcmWaveFormat format;
  format.wFormatTag = kWaveFormatPcm;
  format.nChannels = 1;
  format.nSamplesPerSec = sampleRate;
  format.nAvgBytesPerSec = 2 * sampleRate;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  return format;
}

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

}  // namespace

Capture::Capture(WaveInDevice& device, AnalysisState& state, Dialogs& dialogs)
    : device_(device), state_(state), dialogs_(dialogs), receiver_([this](const WaveInNotice& notice) {
        noticeArrived(notice);
        if (handler_) handler_();
      }) {
  watchdog_.setInterval(kReconnectInterval);
  QObject::connect(&watchdog_, &QTimer::timeout, [this] { checkInput(); });
}

void Capture::noticeArrived(const WaveInNotice& notice) {
  // Only blocks of the device that is open now count as input: a block that
  // a reset handed back belongs to a capture that is gone.
  if (open_ && WaveIn && notice.handle == *WaveIn) {
    input_.input(now_());
    ++arrived_;
  }
}

bool Capture::takeFreshInput() {
  // No device open (a failed open, a failed reopen at a rate change): no
  // block can come, so no row is new.
  if (!open_ || !started_ || handle().isNone()) return false;
  if (inputStalled()) return false;
  if (arrived_ > 0 && arrived_ == taken_) return false;
  taken_ = arrived_;
  return true;
}

std::chrono::milliseconds Capture::stallTime() const {
  // At rates so low that a block takes longer, two blocks' time.
  if (rate_ == 0) return kStallTime;
  const auto block = std::chrono::milliseconds(2000ull * kBlockSamples / rate_ + 1);
  return std::max<std::chrono::milliseconds>(kStallTime, block);
}

bool Capture::inputStalled() const {
  if (!open_ || !started_ || handle().isNone()) return false;
  return input_.stalled(now_());
}

void Capture::checkInput() {
  if (!open_ || !started_) return;
  if (handle().isNone())
    reopenQuietly();
  else if (inputStalled())
    device_.reconnect(*WaveIn);
}

bool Capture::retryInput() {
  if (!open_ || !started_) return false;
  if (!handle().isNone()) {
    if (inputStalled()) device_.reconnect(*WaveIn);
    return true;
  }
  return reopenQuietly();
}

bool Capture::reopenQuietly() {
  // The same steps as OpenCapture and StartCapture, without boxes. The
  // headers were taken and filled by OpenCapture and are not queued.
  WaveInHandle opened;
  if (device_.numDevs() == 0 ||
      device_.open(opened, 0, monoPcm16(rate_), &receiver_) != kMMSysErrNoError)
    return false;
  *WaveIn = opened;
  if (device_.prepareHeader(*WaveIn, HeaderA.get(), kWaveHeaderSize) != kMMSysErrNoError ||
      device_.prepareHeader(*WaveIn, HeaderB.get(), kWaveHeaderSize) != kMMSysErrNoError) {
    device_.close(*WaveIn);
    *WaveIn = WaveInHandle{};
    return false;
  }
  StartCapture();
  return true;
}

Capture::~Capture() { CloseCapture(); }

void Capture::showError(const QString& text) { dialogs_.messageBox(kDeviceErrorCaption, text); }

void Capture::OpenCapture(std::uint32_t SampleRate) {
  if (open_) CloseCapture();
  rate_ = SampleRate;
  input_.setStallTime(stallTime());

  // Every box below runs a nested event loop that may dispatch notices; the
  // capture counts as open only once all its cells exist (open_ is set last).
  if (device_.numDevs() == 0) showError(kNoRecordingDevice);

  const PcmWaveFormat format = monoPcm16(SampleRate);
  if (device_.queryFormat(0, format) != kMMSysErrNoError) showError(kFormatRefused);

  WaveIn = std::make_unique<WaveInHandle>();
  if (device_.open(*WaveIn, 0, format, &receiver_) != kMMSysErrNoError) {
    *WaveIn = WaveInHandle{};  // refers to no device: later calls fail harmlessly
    showError(kOpenFailed);
  }

  HeaderA = blockHeader(state_.BufferA);
  HeaderB = blockHeader(state_.BufferB);
  if (device_.prepareHeader(*WaveIn, HeaderA.get(), kWaveHeaderSize) != kMMSysErrNoError)
    showError(kPrepareFailed);
  if (device_.prepareHeader(*WaveIn, HeaderB.get(), kWaveHeaderSize) != kMMSysErrNoError)
    showError(kPrepareFailed);

  open_ = true;
}

void Capture::StartCapture() {
  if (!open_) return;
  state_.FillingB = false;
  started_ = true;
  input_.input(now_());
  arrived_ = taken_ = 0;
  watchdog_.start();
  device_.addBuffer(*WaveIn, HeaderA.get(), kWaveHeaderSize);
  device_.start(*WaveIn);
}

void Capture::QueueBlock(BlockId block) {
  if (!open_) return;
  device_.addBuffer(*WaveIn, headerFor(block), kWaveHeaderSize);
  device_.start(*WaveIn);
}

void Capture::CloseCapture() {
  if (!open_) return;
  open_ = false;
  started_ = false;
  watchdog_.stop();
  device_.reset(*WaveIn);
  device_.unprepareHeader(*WaveIn, HeaderA.get(), kWaveHeaderSize);
  device_.unprepareHeader(*WaveIn, HeaderB.get(), kWaveHeaderSize);
  device_.close(*WaveIn);
  WaveIn.reset();
  HeaderA.reset();
  HeaderB.reset();
}

}  // namespace vorblin
