#include "capture/capture_supervisor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>

namespace vorblin {

namespace {

std::int64_t nanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string millisText(std::chrono::milliseconds time) {
  const auto ms = time.count();
  char text[32];
  if (ms % 1000 == 0) std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
  else std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// At rates so low that a block takes longer, two blocks' time.
std::chrono::milliseconds stallTimeAt(std::chrono::milliseconds stallTime, std::uint32_t rate) {
  if (rate == 0) return stallTime;
  const auto block = std::chrono::milliseconds(2000ull * kBlockSamples / rate + 1);
  return std::max<std::chrono::milliseconds>(stallTime, block);
}

CaptureOutcome outcomeOf(CaptureOutcome::Kind kind, std::string device = {}, std::uint64_t samples = 0,
                         std::string reason = {}) {
  CaptureOutcome outcome;
  outcome.kind = kind;
  outcome.device = std::move(device);
  outcome.samples = samples;
  outcome.reason = std::move(reason);
  return outcome;
}

}  // namespace

PcmWaveFormat MonoPcm16(std::uint32_t sampleRate) {
  PcmWaveFormat format;
  format.wFormatTag = kWaveFormatPcm;
  format.nChannels = 1;
  format.nSamplesPerSec = sampleRate;
  format.nAvgBytesPerSec = 2 * sampleRate;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  return format;
}

CaptureSupervisor::CaptureSupervisor(Settings settings, WaveInDevice& device, WaveInNoticeReceiver& receiver)
    : settings_(std::move(settings)),
      stream_(false),
      device_(&device),
      receiver_(&receiver),
      input_(stallTimeAt(settings_.stallTime, settings_.rate)),
      retry_(settings_.retryFirst, settings_.retryCeiling) {
  watchdog_.setInterval(settings_.watchInterval);
  QObject::connect(&watchdog_, &QTimer::timeout, [this] { watch(); });
}

CaptureSupervisor::CaptureSupervisor(Settings settings, DeviceFactory factory, StreamSink& sink)
    : settings_(std::move(settings)),
      stream_(true),
      factory_(std::move(factory)),
      sink_(&sink),
      input_(stallTimeAt(settings_.stallTime, settings_.rate)),
      retry_(settings_.retryFirst, settings_.retryCeiling) {
  watchdog_.setInterval(settings_.watchInterval);
  QObject::connect(&watchdog_, &QTimer::timeout, [this] { watch(); });
  // The device's thread wakes the watch through an eventfd that the owner's
  // event loop watches: a write there is all it does, and the read on the
  // owner's thread orders what was written before it.
  if (settings_.steadyWatchInterval.count() != 0) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ >= 0) {
      wakeNotifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
      QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, [this] {
        std::uint64_t count = 0;
        if (::read(wakeFd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) watch();
      });
    }
  }
}

// Blocks: the owner closes them (its headers may be gone by now).
CaptureSupervisor::~CaptureSupervisor() {
  if (stream_) stop();
  wakeNotifier_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void CaptureSupervisor::report(CaptureOutcome outcome) {
  if (onOutcome_) onOutcome_(outcome);
}

bool CaptureSupervisor::stalled() const {
  if (!active_ || handle_.isNone()) return false;
  return input_.stalled(now_());
}

void CaptureSupervisor::halt() {
  active_ = false;
  watchdog_.stop();
}

bool CaptureSupervisor::reopen(std::string& why) {
  if (stream_) return openStream(why);
  if (!openBlocks(headers_, false)) return false;
  startBlocks();
  return true;
}

void CaptureSupervisor::watch() {
  if (!active_) return;
  const Clock::time_point now = now_();
  if (stream_) {
    watchStream(now);
    paceWatch();
    return;
  }
  if (handle_.isNone()) {
    // A schedule of 0 and 0 is every look of the watch.
    if (settings_.retryCeiling.count() != 0 && !retry_.due(now)) return;
    std::string why;
    if (!reopen(why)) retry_.failed(now);
  } else if (stalled()) {
    device_->reconnect(handle_);
  }
}

bool CaptureSupervisor::retryNow() {
  if (!active_) return false;
  if (!handle_.isNone()) {
    if (stalled()) device_->reconnect(handle_);
    return true;
  }
  std::string why;
  return reopen(why);
}

// ---- Blocks -------------------------------------------------------------------

void CaptureSupervisor::setRate(std::uint32_t rate) {
  settings_.rate = rate;
  input_.setStallTime(stallTimeAt(settings_.stallTime, rate));
}

bool CaptureSupervisor::openBlocks(std::vector<WaveHeader*> headers, bool reportSteps) {
  headers_ = std::move(headers);
  const PcmWaveFormat format = MonoPcm16(settings_.rate);
  WaveInHandle opened;
  if (!reportSteps) {
    // The same steps, without reports, up to the first failure.
    if (device_->numDevs() == 0 || device_->open(opened, 0, format, receiver_) != kMMSysErrNoError) return false;
    handle_ = opened;
    for (WaveHeader* header : headers_) {
      if (device_->prepareHeader(handle_, header, kWaveHeaderSize) != kMMSysErrNoError) {
        device_->close(handle_);
        handle_ = WaveInHandle{};
        return false;
      }
    }
    return true;
  }
  // Every report runs on this thread and may dispatch notices (a box's
  // nested event loop); the caller counts as open only after this returns.
  if (device_->numDevs() == 0) report(outcomeOf(CaptureOutcome::Kind::NoDevice));
  if (device_->queryFormat(0, format) != kMMSysErrNoError) report(outcomeOf(CaptureOutcome::Kind::FormatRefused));
  if (device_->open(opened, 0, format, receiver_) != kMMSysErrNoError) {
    handle_ = WaveInHandle{};  // refers to no device: later calls fail harmlessly
    report(outcomeOf(CaptureOutcome::Kind::OpenFailed, {}, 0, "the device could not be opened"));
  } else {
    handle_ = opened;
  }
  for (WaveHeader* header : headers_)
    if (device_->prepareHeader(handle_, header, kWaveHeaderSize) != kMMSysErrNoError)
      report(outcomeOf(CaptureOutcome::Kind::PrepareFailed));
  return !handle_.isNone();
}

void CaptureSupervisor::startBlocks() {
  if (beforeStart_) beforeStart_();
  active_ = true;
  input_.input(now_());
  if (handle_.isNone()) retry_.begin(now_());
  watchdog_.start();
  const std::size_t queued = std::min(settings_.queuedBlocks, headers_.size());
  for (std::size_t i = 0; i < queued; ++i) device_->addBuffer(handle_, headers_[i], kWaveHeaderSize);
  device_->start(handle_);
}

void CaptureSupervisor::queueBlock(WaveHeader* header) {
  device_->addBuffer(handle_, header, kWaveHeaderSize);
  device_->start(handle_);
}

bool CaptureSupervisor::blockArrived(WaveInHandle handle) {
  // Only blocks of the device that is open now count as input: a block that
  // a reset handed back belongs to a capture that is gone.
  if (handle != handle_) return false;
  input_.input(now_());
  return true;
}

void CaptureSupervisor::closeBlocks() {
  active_ = false;
  watchdog_.stop();
  device_->reset(handle_);
  for (WaveHeader* header : headers_) device_->unprepareHeader(handle_, header, kWaveHeaderSize);
  device_->close(handle_);
  handle_ = WaveInHandle{};
  headers_.clear();
}

// ---- A stream -----------------------------------------------------------------

void CaptureSupervisor::setReturnNotice(std::function<bool()> notice) {
  returnNotice_ = std::move(notice);
  const auto ceiling =
      returnNotice_ ? std::max(settings_.retryCeiling, settings_.retryCeilingNoticed) : settings_.retryCeiling;
  retry_ = RetrySchedule(settings_.retryFirst, ceiling);
}

void CaptureSupervisor::start() {
  active_ = true;
  std::string why;
  if (openStream(why)) {
    report(outcomeOf(CaptureOutcome::Kind::Opened, openedName_, 0));
  } else {
    report(outcomeOf(CaptureOutcome::Kind::OpenFailed, settings_.deviceName, 0, why));
    retry_.begin(now_());
  }
  if (active_) watchdog_.start();
}

void CaptureSupervisor::stop() {
  halt();
  closeStream();
}

bool CaptureSupervisor::openStream(std::string& why) {
  openStuck_ = false;
  owned_ = factory_();
  device_ = owned_.get();
  if (device_ == nullptr) {
    why = "no sound system";
    return false;
  }
  const auto dropDevice = [this] {
    openStuck_ = device_->stuck();
    owned_.reset();
    device_ = nullptr;
  };
  // Device ids change as devices come and go: the name is looked up afresh,
  // and only a device of that very name is opened.
  const auto names = device_->deviceNames();
  unsigned deviceId = 0;
  if (settings_.deviceName.empty()) {
    defaultName_ = names.empty() ? std::string() : names.front();
  } else {
    const auto it = std::find(names.begin(), names.end(), settings_.deviceName);
    if (it == names.end()) {
      CaptureOutcome missing = outcomeOf(CaptureOutcome::Kind::Missing, settings_.deviceName);
      missing.devices = names;
      report(missing);
      why = "no such device now";
      dropDevice();
      return false;
    }
    deviceId = static_cast<unsigned>(it - names.begin());
  }
  WaveInHandle handle;
  if (const MMResult r = device_->openStream(handle, deviceId, MonoPcm16(settings_.rate), this);
      r != kMMSysErrNoError) {
    why = "the sound system refused to open it (error " + std::to_string(r) + ")";
    // A server that records at one rate only (JACK) refuses every other.
    const std::uint32_t serverRate = r == kWaveErrBadFormat ? device_->serverRate() : 0;
    if (serverRate != 0 && serverRate != settings_.rate) {
      CaptureOutcome refused = outcomeOf(CaptureOutcome::Kind::RateRefused, settings_.deviceName);
      refused.rate = serverRate;
      report(refused);
      why = "it records at " + std::to_string(serverRate) + " Hz only";
    }
    dropDevice();
    return false;
  }
  failed_.store(false, std::memory_order_relaxed);
  movedAway_.store(false, std::memory_order_relaxed);
  firstSampleNs_.store(0, std::memory_order_relaxed);
  current_.store(handle.value, std::memory_order_release);
  handle_ = handle;
  if (device_->start(handle) != kMMSysErrNoError) {
    why = "the sound system did not start it";
    closeStream();
    return false;
  }
  // A named device that is the default input now was opened as the default
  // (device 0), which, where the device cannot record it by name (see
  // namedSource()), is whatever the server's default is when the stream
  // connects: if the default changed meanwhile, the stream records another
  // source. Asked again, the list must still have it first.
  if (deviceId == 0 && !settings_.deviceName.empty()) {
    const auto now = device_->deviceNames();
    if (now.empty() || now.front() != settings_.deviceName) {
      why = "the server's default input changed while it was opened";
      closeStream();
      return false;
    }
  }
  openedName_ = deviceId < names.size() ? names[deviceId] : settings_.deviceName;
  input_.input(now_());
  return true;
}

void CaptureSupervisor::closeStream() {
  if (device_ == nullptr) return;
  const WaveInHandle handle = handle_;
  handle_ = WaveInHandle{};
  if (!handle.isNone()) {
    // Every sample delivered so far is with the sink once reset returns (the
    // device calls the sink under its queue's lock); none counts after it.
    device_->reset(handle);
    current_.store(0, std::memory_order_release);
    device_->close(handle);
  }
  owned_.reset();
  device_ = nullptr;
}

void CaptureSupervisor::lose(const std::string& reason) {
  const std::int64_t last = lastSampleNs_.load(std::memory_order_acquire);
  lossAt_ = last != 0 ? Clock::time_point(std::chrono::nanoseconds(last)) : Clock::now();
  closeStream();
  lostOnce_ = true;
  retry_.begin(now_());
  report(outcomeOf(CaptureOutcome::Kind::Lost, settings_.deviceName, 0, reason));
}

void CaptureSupervisor::watchStream(Clock::time_point now) {
  if (const std::uint64_t n = lostSamples_.exchange(0, std::memory_order_relaxed); n != 0)
    report(outcomeOf(CaptureOutcome::Kind::SamplesLost, openedName_, n));
  std::vector<std::string> moved;
  {
    std::lock_guard lock(movedMutex_);
    moved.swap(moved_);
  }
  for (const auto& name : moved) {
    openedName_ = name;
    defaultName_ = name;
    report(outcomeOf(CaptureOutcome::Kind::Moved, name, 0));
  }
  if (stopped()) return;
  if (isOpen()) {
    const std::int64_t last = lastSampleNs_.load(std::memory_order_acquire);
    const std::int64_t first = firstSampleNs_.load(std::memory_order_acquire);
    if (first != 0 && last != 0) input_.input(Clock::time_point(std::chrono::nanoseconds(last)));
    if (backPending_ && first != 0) {
      backPending_ = false;
      // The first samples after the return were recorded before they came:
      // the gap ends where they begin, at most one delivery earlier. Taken
      // from their arrival, the gap is at most that much too long.
      const auto gap = Clock::time_point(std::chrono::nanoseconds(first)) - lossAt_;
      const auto samples = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(gap).count() * settings_.rate / 1000000);
      report(outcomeOf(CaptureOutcome::Kind::Back, openedName_, static_cast<std::uint64_t>(samples)));
    }
    if (failed_.load(std::memory_order_acquire)) {
      if (movedAway_.exchange(false, std::memory_order_acq_rel))
        lose("the sound server moved its stream to another source");
      else lose(settings_.deviceName.empty() ? "the sound server ended the stream" : "the device went away");
    } else if (input_.stalled(now)) {
      if (settings_.whenStalled == WhenStalled::Reopen) lose("no sound for " + millisText(settings_.stallTime));
      else device_->reconnect(handle_);
    }
    return;
  }
  // Something says the device may be back: try now rather than at the
  // schedule's next try (up to its ceiling away).
  if (returnNotice_ && returnNotice_()) retry_.wake(now);
  if (!retry_.due(now)) return;
  std::string why;
  if (openStream(why)) {
    if (lostOnce_) backPending_ = true;
    report(outcomeOf(CaptureOutcome::Kind::Opened, openedName_, 0));
    return;
  }
  if (openStuck_) {
    report(outcomeOf(CaptureOutcome::Kind::Stuck, settings_.deviceName, 0, why));
    if (stopped()) return;
  }
  retry_.failed(now);
}

void CaptureSupervisor::paceWatch() {
  if (settings_.steadyWatchInterval.count() == 0 || !active_) return;
  const std::chrono::milliseconds want =
      isOpen() && !backPending_ ? settings_.steadyWatchInterval : settings_.watchInterval;
  if (watchdog_.intervalAsDuration() != want) watchdog_.setInterval(want);  // restarts it
}

// Without an eventfd the watch's own interval is all there is.
void CaptureSupervisor::wakeWatch() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);  // fails only when the count is full
}

// The device's thread.
void CaptureSupervisor::samples(WaveInHandle handle, const Sample* data, std::size_t count) {
  if (handle.value != current_.load(std::memory_order_acquire)) return;
  sink_->samples(handle, data, count);
  const std::int64_t now = nanosOf(Clock::now());
  std::int64_t none = 0;
  const bool first = firstSampleNs_.compare_exchange_strong(none, now, std::memory_order_relaxed);
  lastSampleNs_.store(now, std::memory_order_release);
  if (first) wakeWatch();
}

void CaptureSupervisor::lost(WaveInHandle handle, std::uint64_t count) {
  if (handle.value != current_.load(std::memory_order_acquire)) return;
  sink_->lost(handle, count);
  lostSamples_.fetch_add(count, std::memory_order_relaxed);
}

void CaptureSupervisor::event(WaveInHandle handle, const StreamEvent& event) {
  if (handle.value != current_.load(std::memory_order_acquire)) return;
  if (event.kind == StreamEvent::Kind::Failed) {
    failed_.store(true, std::memory_order_release);
    wakeWatch();
    return;
  }
  // Moved: what comes next is another source's sound.
  if (!settings_.deviceName.empty()) {
    // A named device that was the server's default when it was opened is
    // recorded as the default input where the device cannot record it by
    // name (see namedSource()), and the server moves it to its new default:
    // none of that source's sound is taken, and the device counts as lost
    // (the next open finds it by name, as a device that stays).
    std::uint64_t mine = handle.value;
    current_.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
    movedAway_.store(true, std::memory_order_release);
    failed_.store(true, std::memory_order_release);
    wakeWatch();
    return;
  }
  sink_->event(handle, event);
  {
    std::lock_guard lock(movedMutex_);
    moved_.push_back(event.device);
  }
  wakeWatch();
}

}  // namespace vorblin
