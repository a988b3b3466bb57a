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

// Wakes a receiver: dispatch the oldest waiting notice, or all of them.
class WakeEvent : public QEvent {
 public:
  explicit WakeEvent(bool all) : QEvent(noticeEventType()), all_(all) {}
  bool all() const { return all_; }

 private:
  bool all_;
};

}  // namespace

bool isMono16BitPcm(const PcmWaveFormat& format) {
  return format.wFormatTag == kWaveFormatPcm && format.nChannels == 1 && format.wBitsPerSample == 16 &&
         format.nBlockAlign == 2 && format.nSamplesPerSec > 0 && format.nAvgBytesPerSec == 2ull * format.nSamplesPerSec;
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

MMResult WaveInDevice::openStream(WaveInHandle& handle, unsigned, const PcmWaveFormat&, StreamSink*) {
  handle = WaveInHandle{};
  return kMMSysErrNotSupported;
}

std::uint64_t WaveInDevice::droppedSamples(WaveInHandle) { return 0; }

std::uint32_t WaveInDevice::serverRate() { return 0; }

bool WaveInDevice::stuck() { return false; }

WaveInNoticeReceiver::WaveInNoticeReceiver(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

// The wake events still queued are deleted by QObject's destructor, the
// notices still waiting with pending_.
WaveInNoticeReceiver::~WaveInNoticeReceiver() = default;

void WaveInNoticeReceiver::post(WaveInNotice notice) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(notice));
  if (wakeAfter_ == 0) wakeLocked(false);
  else if (pending_.size() >= wakeAfter_ && !batchWakePosted_) wakeLocked(true);
}

void WaveInNoticeReceiver::wakeLocked(bool all) {
  if (all) batchWakePosted_ = true;
  // Events posted to one receiver with the same priority are dispatched in
  // the order they were posted, whichever thread posted them.
  QCoreApplication::postEvent(this, new WakeEvent(all));
}

void WaveInNoticeReceiver::batchDelivery(std::size_t wakeAfter) {
  std::lock_guard lock(mutex_);
  const bool wasBatching = wakeAfter_ != 0;
  wakeAfter_ = wakeAfter;
  if (wasBatching && wakeAfter == 0 && !pending_.empty()) wakeLocked(true);
}

bool WaveInNoticeReceiver::takeNext(WaveInNotice& notice, TimePoint now) {
  std::lock_guard lock(mutex_);
  if (pending_.empty() || pending_.front().due > now) return false;
  notice = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

void WaveInNoticeReceiver::deliverPending() { deliverDue(std::chrono::steady_clock::now()); }

void WaveInNoticeReceiver::deliverDue(TimePoint now) {
  WaveInNotice notice;
  while (takeNext(notice, now)) dispatch(notice);
}

void WaveInNoticeReceiver::dispatch(const WaveInNotice& notice) {
  // The block's data area belongs to the program; it is written here, on the
  // receiver's thread, and only with what was recorded.
  if (notice.destination != nullptr && !notice.samples.empty())
    std::memcpy(notice.destination, notice.samples.data(), notice.bytesRecorded());
  if (handler_) handler_(notice);
}

bool WaveInNoticeReceiver::event(QEvent* event) {
  // The wake event was made under this mutex by the posting thread. Qt's
  // event queue orders the two with locks of its own, but ThreadSanitizer
  // cannot see those in a Qt not built with it; taking the mutex before the
  // event is read states the same order in terms it sees.
  std::unique_lock lock(mutex_);
  if (event->type() != noticeEventType()) {
    lock.unlock();
    return QObject::event(event);
  }
  const bool all = static_cast<WakeEvent*>(event)->all();
  if (all) batchWakePosted_ = false;
  lock.unlock();
  if (all) {
    deliverDue(TimePoint::max());
  } else {
    // One event per notice: each dispatches the oldest one waiting, so the
    // notices keep their places among the thread's other events. One that a
    // batch already dispatched leaves nothing to do.
    WaveInNotice notice;
    if (takeNext(notice)) dispatch(notice);
  }
  return true;
}

}  // namespace vorblin
