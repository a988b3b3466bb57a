#include "capture/wave_in.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace vorblin {

namespace {

QEvent::Type noticeEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class NoticeEvent : public QEvent {
 public:
  explicit NoticeEvent(WaveInNotice notice)
      : QEvent(noticeEventType()), notice_(std::move(notice)) {}
  const WaveInNotice& notice() const { return notice_; }

 private:
  WaveInNotice notice_;
};

}  // namespace

bool isMono16BitPcm(const PcmWaveFormat& format) {
  return format.wFormatTag == kWaveFormatPcm && format.nChannels == 1 &&
         format.wBitsPerSample == 16 && format.nBlockAlign == 2 && format.nSamplesPerSec > 0 &&
         format.nAvgBytesPerSec == 2ull * format.nSamplesPerSec;
}

MMResult checkRecordingFormat(const PcmWaveFormat& format) {
  if (!isMono16BitPcm(format) || format.nSamplesPerSec < kMinSampleRate || format.nSamplesPerSec > kMaxSampleRate)
    return kWaveErrBadFormat;
  return kMMSysErrNoError;
}

MMResult checkHeaderArguments(const WaveHeader* header, std::uint32_t headerSize) {
  if (header == nullptr || headerSize != kWaveHeaderSize || header->lpData == nullptr ||
      header->dwBufferLength < sizeof(Sample))
    return kMMSysErrInvalParam;
  return kMMSysErrNoError;
}

std::vector<std::string> WaveInDevice::deviceNames() {
  std::vector<std::string> names;
  const unsigned count = numDevs();
  for (unsigned i = 0; i < count; ++i)
    names.push_back(i == 0 ? std::string("Default input") : "Input " + std::to_string(i));
  return names;
}

MMResult WaveInDevice::reconnect(WaveInHandle) { return kMMSysErrNotSupported; }

std::uint64_t WaveInDevice::droppedSamples(WaveInHandle) { return 0; }

WaveInNoticeReceiver::WaveInNoticeReceiver(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

WaveInNoticeReceiver::~WaveInNoticeReceiver() {
  // The notices still pending are deleted by QObject's destructor.
  posted_.load(std::memory_order_acquire);
}

void WaveInNoticeReceiver::post(WaveInNotice notice) {
  auto* event = new NoticeEvent(std::move(notice));
  posted_.fetch_add(1, std::memory_order_release);
  // Events posted to one receiver with the same priority are dispatched in
  // the order they were posted, whichever thread posted them.
  QCoreApplication::postEvent(this, event);
}

bool WaveInNoticeReceiver::event(QEvent* event) {
  posted_.load(std::memory_order_acquire);  // before anything of the event is read
  if (event->type() != noticeEventType()) return QObject::event(event);
  const WaveInNotice& notice = static_cast<NoticeEvent*>(event)->notice();
  // The block's data area belongs to the program; it is written here, on the
  // receiver's thread, and only with what was recorded.
  if (notice.destination != nullptr && !notice.samples.empty())
    std::memcpy(notice.destination, notice.samples.data(), notice.bytesRecorded());
  if (handler_) handler_(notice);
  return true;
}

}  // namespace vorblin
