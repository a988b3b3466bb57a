#include "capture/capture.h"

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
    : device_(device), state_(state), dialogs_(dialogs), receiver_([this](const WaveInNotice&) {
        if (handler_) handler_();
      }) {}

Capture::~Capture() { CloseCapture(); }

void Capture::showError(const QString& text) { dialogs_.messageBox(kDeviceErrorCaption, text); }

void Capture::OpenCapture(std::uint32_t SampleRate) {
  if (open_) CloseCapture();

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
  device_.reset(*WaveIn);
  device_.unprepareHeader(*WaveIn, HeaderA.get(), kWaveHeaderSize);
  device_.unprepareHeader(*WaveIn, HeaderB.get(), kWaveHeaderSize);
  device_.close(*WaveIn);
  WaveIn.reset();
  HeaderA.reset();
  HeaderB.reset();
}

}  // namespace vorblin
