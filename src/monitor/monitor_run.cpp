#include "monitor/monitor_run.h"

#include "monitor/sample_times.h"

#include <algorithm>
#include <chrono>

#include "summary/start_time.h"

namespace vorblin::monitor {

namespace {

std::string secondsText(std::uint64_t samples, std::uint32_t rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(samples) / rate);
  return text;
}

}  // namespace

std::int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- LiveCapture ---------------------------------------------------------------

namespace {

std::int64_t nanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string millisText(int ms) {
  char text[32];
  if (ms % 1000 == 0)
    std::snprintf(text, sizeof text, "%d s", ms / 1000);
  else
    std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
  return text;
}

}  // namespace

LiveCapture::LiveCapture(Settings settings, DeviceFactory factory, CaptureFeed& feed, Log log)
    : settings_(std::move(settings)),
      factory_(std::move(factory)),
      feed_(feed),
      log_(std::move(log)),
      input_(std::chrono::milliseconds(settings_.silenceMs)),
      retry_(std::chrono::milliseconds(settings_.retryFirstMs), std::chrono::milliseconds(settings_.retryCeilingMs)) {
  watchdog_.setInterval(settings_.watchMs);
  QObject::connect(&watchdog_, &QTimer::timeout, this, [this] { watch(); });
}

LiveCapture::~LiveCapture() {
  stopping_ = true;
  close();
}

std::string LiveCapture::deviceText() const {
  if (!settings_.deviceName.empty()) return "the input device '" + settings_.deviceName + "'";
  return defaultName_.empty() ? std::string("the default input") : "the default input ('" + defaultName_ + "')";
}

void LiveCapture::setReturnNotice(std::function<bool()> notice) {
  returnNotice_ = std::move(notice);
  const int ceiling = returnNotice_ ? std::max(settings_.retryCeilingMs, settings_.retryCeilingNoticedMs)
                                    : settings_.retryCeilingMs;
  retry_ = RetrySchedule(std::chrono::milliseconds(settings_.retryFirstMs), std::chrono::milliseconds(ceiling));
}

std::string LiveCapture::retryText() const {
  std::string text = "after " + millisText(settings_.retryFirstMs) + ", then at most every " +
                     millisText(static_cast<int>(retry_.ceiling().count()));
  if (returnNotice_) text += ", or at once when the sound server reports it again";
  return text;
}

void LiveCapture::report(CaptureOutcome outcome) {
  if (onOutcome_) onOutcome_(outcome);
}

void LiveCapture::start() {
  stopping_ = false;
  std::string why;
  if (open(why)) {
    log_("listening to " + deviceText() + " at " + std::to_string(settings_.rate) + " Hz");
    report({CaptureOutcome::Kind::Opened, openedName_, 0, {}});
  } else {
    log_("cannot open " + deviceText() + "; trying again " + retryText());
    report({CaptureOutcome::Kind::OpenFailed, settings_.deviceName, 0, why});
    retry_.begin(SteadyClock::now());
  }
  watchdog_.start();
}

bool LiveCapture::open(std::string& why) {
  openStuck_ = false;
  device_ = factory_();
  if (!device_) {
    why = "no sound system";
    return false;
  }
  PcmWaveFormat format;
  format.wFormatTag = kWaveFormatPcm;
  format.nChannels = 1;
  format.nSamplesPerSec = settings_.rate;
  format.nAvgBytesPerSec = 2 * settings_.rate;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  // Device ids change as devices come and go: the name is looked up afresh,
  // and only a device of that very name is opened.
  const auto names = device_->deviceNames();
  unsigned deviceId = 0;
  if (settings_.deviceName.empty()) {
    defaultName_ = names.empty() ? std::string() : names.front();
  } else {
    const auto it = std::find(names.begin(), names.end(), settings_.deviceName);
    if (it == names.end()) {
      if (!missingLogged_) {
        std::string known;
        for (const auto& name : names) known += (known.empty() ? "'" : ", '") + name + "'";
        log_("there is no input device '" + settings_.deviceName + "' now (there are: " +
             (known.empty() ? std::string("none") : known) + ")");
        missingLogged_ = true;
      }
      why = "no such device now";
      openStuck_ = device_->stuck();
      device_.reset();
      return false;
    }
    deviceId = static_cast<unsigned>(it - names.begin());
  }
  WaveInHandle handle;
  if (const MMResult r = device_->openStream(handle, deviceId, format, this); r != kMMSysErrNoError) {
    why = "the sound system refused to open it (error " + std::to_string(r) + ")";
    // A server that records at one rate only (JACK) refuses every other:
    // say which rate to choose, once for as long as it lasts.
    const std::uint32_t serverRate = r == kWaveErrBadFormat ? device_->serverRate() : 0;
    if (serverRate != 0 && serverRate != settings_.rate) {
      if (refusedRateLogged_ != serverRate)
        log_("the input device " + deviceText() + " records at " + std::to_string(serverRate) +
             " Hz only, not at " + std::to_string(settings_.rate) + " Hz: start the monitor with --rate " +
             std::to_string(serverRate));
      refusedRateLogged_ = serverRate;
      why = "it records at " + std::to_string(serverRate) + " Hz only";
    }
    openStuck_ = device_->stuck();
    device_.reset();
    return false;
  }
  refusedRateLogged_ = 0;
  failed_.store(false, std::memory_order_relaxed);
  movedAway_.store(false, std::memory_order_relaxed);
  firstSampleNs_.store(0, std::memory_order_relaxed);
  current_.store(handle.value, std::memory_order_release);
  handle_ = handle;
  if (device_->start(handle) != kMMSysErrNoError) {
    why = "the sound system did not start it";
    close();
    return false;
  }
  // A named device that is the default input now was opened as the default
  // (device 0), which is whatever the server's default is when the stream
  // connects: if the default changed meanwhile, the stream records another
  // source. Asked again, the list must still have it first.
  if (deviceId == 0 && !settings_.deviceName.empty()) {
    const auto now = device_->deviceNames();
    if (now.empty() || now.front() != settings_.deviceName) {
      why = "the server's default input changed while it was opened";
      close();
      return false;
    }
  }
  openedName_ = deviceId < names.size() ? names[deviceId] : settings_.deviceName;
  missingLogged_ = false;
  input_.input(SteadyClock::now());
  return true;
}

void LiveCapture::close() {
  if (!device_) return;
  const WaveInHandle handle = handle_;
  handle_ = WaveInHandle{};
  if (!handle.isNone()) {
    // Every sample delivered so far is in the feed once reset returns (the
    // device calls the sink under its queue's lock); none counts after it.
    device_->reset(handle);
    current_.store(0, std::memory_order_release);
    device_->close(handle);
  }
  device_.reset();
}

// The device's thread: the samples go into the feed as they come.
void LiveCapture::samples(WaveInHandle handle, const Sample* data, std::size_t count) {
  if (handle.value != current_.load(std::memory_order_acquire)) return;
  if (gapPending_.exchange(false, std::memory_order_acq_rel)) feed_.markGap();
  feed_.push(data, count);
  captured_.fetch_add(count, std::memory_order_relaxed);
  const std::int64_t now = nanosOf(SteadyClock::now());
  std::int64_t none = 0;
  firstSampleNs_.compare_exchange_strong(none, now, std::memory_order_relaxed);
  lastSampleNs_.store(now, std::memory_order_release);
}

void LiveCapture::lost(WaveInHandle handle, std::uint64_t count) {
  if (handle.value != current_.load(std::memory_order_acquire)) return;
  feed_.markLoss(count);
  lostSamples_.fetch_add(count, std::memory_order_relaxed);
}

void LiveCapture::event(WaveInHandle handle, const StreamEvent& event) {
  if (handle.value != current_.load(std::memory_order_acquire)) return;
  if (event.kind == StreamEvent::Kind::Failed) {
    failed_.store(true, std::memory_order_release);
    return;
  }
  // Moved: what comes next is another source's sound.
  if (!settings_.deviceName.empty()) {
    // A named device that was the server's default when it was opened is
    // recorded as the default input, which the server moves to its new
    // default: none of that source's sound is taken, and the device counts
    // as lost (the next open finds it by name, as a device that stays).
    std::uint64_t mine = handle.value;
    current_.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
    movedAway_.store(true, std::memory_order_release);
    failed_.store(true, std::memory_order_release);
    return;
  }
  feed_.markGap();
  std::lock_guard lock(movedMutex_);
  moved_.push_back(event.device);
}

void LiveCapture::lose(const std::string& reason) {
  const std::int64_t last = lastSampleNs_.load(std::memory_order_acquire);
  lossAt_ = last != 0 ? SteadyClock::time_point(std::chrono::nanoseconds(last)) : SteadyClock::now();
  log_("input from " + deviceText() + " taken as lost (" + reason + "); the recording is split here and the device tried again " +
       retryText());
  if (settings_.events != nullptr)
    settings_.events->add(Event::DeviceLost,
                          EventDetail({{"device", settings_.deviceName.empty() ? "default" : settings_.deviceName},
                                       {"reason", reason}}));
  close();
  gapPending_.store(true, std::memory_order_release);
  lostOnce_ = true;
  retry_.begin(SteadyClock::now());
  report({CaptureOutcome::Kind::Lost, settings_.deviceName, 0, reason});
}

void LiveCapture::watch() {
  if (stopping_) return;
  const SteadyClock::time_point now = SteadyClock::now();
  if (const std::uint64_t n = lostSamples_.exchange(0, std::memory_order_relaxed); n != 0)
    report({CaptureOutcome::Kind::SamplesLost, openedName_, n, {}});
  std::vector<std::string> moved;
  {
    std::lock_guard lock(movedMutex_);
    moved.swap(moved_);
  }
  for (const auto& name : moved) {
    log_("the sound server moved the default input to '" + name + "'; the recording is split here");
    if (settings_.events != nullptr) settings_.events->add(Event::DeviceMoved, EventDetail({{"device", name}}));
    openedName_ = name;
    defaultName_ = name;
    report({CaptureOutcome::Kind::Moved, name, 0, {}});
  }
  if (isOpen()) {
    const std::int64_t last = lastSampleNs_.load(std::memory_order_acquire);
    const std::int64_t first = firstSampleNs_.load(std::memory_order_acquire);
    if (first != 0 && last != 0) input_.input(SteadyClock::time_point(std::chrono::nanoseconds(last)));
    if (backPending_ && first != 0) {
      backPending_ = false;
      // The first samples after the return were recorded before they came:
      // the gap ends where they begin, at most one delivery earlier. Taken
      // from their arrival, the gap is at most that much too long.
      const auto gap = SteadyClock::time_point(std::chrono::nanoseconds(first)) - lossAt_;
      const auto samples = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(gap).count() * settings_.rate / 1000000);
      report({CaptureOutcome::Kind::Back, openedName_, static_cast<std::uint64_t>(samples), {}});
    }
    if (failed_.load(std::memory_order_acquire)) {
      if (movedAway_.exchange(false, std::memory_order_acq_rel))
        lose("the sound server moved its stream to another source");
      else
        lose(settings_.deviceName.empty() ? "the sound server ended the stream" : "the device went away");
    } else if (input_.stalled(now)) {
      lose("no sound for " + millisText(settings_.silenceMs));
    }
    return;
  }
  // Something says the device may be back: try now rather than at the
  // schedule's next try (up to its ceiling away).
  if (returnNotice_ && returnNotice_()) retry_.wake(now);
  if (!retry_.due(now)) return;
  std::string why;
  const bool opened = open(why);
  if (!opened && openStuck_ && giveUp_) {
    log_("the sound library has not answered for " + std::to_string(WaveInDevice::kStuckFor.count()) +
         " s; giving up so that the monitor can be started afresh");
    stopping_ = true;
    watchdog_.stop();
    giveUp_();
    return;
  }
  if (opened) {
    if (lostOnce_) {
      log_("input from " + deviceText() + " is back; recording resumes");
      backPending_ = true;
    } else {
      log_("listening to " + deviceText() + " at " + std::to_string(settings_.rate) + " Hz");
      report({CaptureOutcome::Kind::Opened, openedName_, 0, {}});
    }
  } else {
    retry_.failed(now);
  }
}

void LiveCapture::stop() {
  stopping_ = true;
  watchdog_.stop();
  close();
}

// --- WriterThread --------------------------------------------------------------

WriterThread::WriterThread(CaptureFeed& feed, Recorder& recorder, std::uint32_t rate, WallClock clock, Log log)
    : feed_(feed),
      recorder_(recorder),
      rate_(rate),
      clock_(std::move(clock)),
      log_(std::move(log)),
      thread_([this] { run(); }) {}

WriterThread::~WriterThread() {
  if (thread_.joinable()) stopAndDrain();
}

void WriterThread::stopAndDrain() {
  stop_.store(true, std::memory_order_release);
  feed_.wake();
  if (thread_.joinable()) thread_.join();
}

void WriterThread::run() {
  std::vector<Sample> buffer(16384);
  std::int64_t lastTick = clock_();
  bool stopSeen = false;
  // Half a second behind, beyond the batch the writer waits for, still
  // counts as keeping up.
  SampleTimes times(rate_, rate_ / 2 + CaptureFeed::kWakeBatch);
  for (;;) {
    std::optional<CaptureFeed::Break> brk;
    const std::size_t n = feed_.read(buffer.data(), buffer.size(), brk);
    if (brk) {
      if (brk->lost != 0)
        log_(std::to_string(brk->lost) + " samples (" + secondsText(brk->lost, rate_) +
             ") of input were lost before they could be written (a buffer overflowed); the recording is split there");
      if (brk->deviceGap) times.gap();
      times.lost(brk->lost);
      recorder_.interrupt(brk->lost, brk->deviceGap);
      continue;
    }
    if (n == 0) {
      // Everything pushed before the stop was seen is read before leaving.
      if (stopSeen) break;
      if (stop_.load(std::memory_order_acquire)) {
        stopSeen = true;
        continue;
      }
      const std::int64_t now = clock_();
      if (now - lastTick >= 1000) {
        recorder_.tick(now);
        lastTick = now;
      }
      // Asleep until the capture pushes more (a few times a second), or the
      // next tick is due.
      feed_.waitForInput(std::chrono::milliseconds(std::clamp<std::int64_t>(1000 - (now - lastTick), 1, 500)));
      continue;
    }
    const std::int64_t now = clock_();
    bool gapAhead = false;
    const std::uint64_t lostAhead = feed_.lostAhead(gapAhead);
    recorder_.feed(buffer.data(), n, times.next(now, n, feed_.backlog(), lostAhead, gapAhead));
    if (now - lastTick >= 1000) {
      recorder_.tick(now);
      lastTick = now;
    }
  }
  recorder_.finish(clock_());
}

// --- MonitorPipeline -----------------------------------------------------------

namespace {

RecorderSettings recorderSettings(const Options& options, EventLog* events, StatusFile* status) {
  RecorderSettings settings;
  settings.days = LocalDays(ParseTimeZone(options.timezone));
  settings.device = options.device;
  settings.events = events;
  settings.status = status;
  settings.out = options.out;
  settings.colony = options.colony;
  settings.rate = options.rate;
  settings.segmentMs = options.segmentMs;
  settings.everyMs = options.everyMs;
  settings.forMs = options.forMs;
  return settings;
}

SummarySettings summarySettings(const Options& options, StatusFile* status) {
  SummarySettings settings;
  settings.days = LocalDays(ParseTimeZone(options.timezone));
  settings.status = status;
  settings.out = options.out;
  settings.colony = options.colony;
  settings.rate = options.rate;
  settings.bands = options.bands;
  settings.intervalBlocks = IntervalBlocks(options.intervalSeconds, options.rate);
  settings.sensitivity = options.sensitivity;
  // A row a minute: a day is 1440 rows, small enough to rewrite every few
  // minutes and to look at whole; longer intervals give longer rows.
  settings.timelineRowMicros = TimelineRowMicros(std::max(60.0, options.intervalSeconds));
  return settings;
}

LiveCapture::Settings captureSettings(const Options& options, int silenceMs, EventLog* events) {
  LiveCapture::Settings settings;
  // The first tries come quickly, so that the recording resumes within a
  // second of a server's or device's return; a device that stays away is
  // tried at most every 5 s.
  settings.events = events;
  settings.rate = options.rate;
  settings.deviceName = options.device;
  settings.silenceMs = silenceMs;
  return settings;
}

LiveFeed::Settings liveSettings(const Options& options) {
  LiveFeed::Settings settings;
  const std::string folder = options.out + "/" + options.colony;
  MakeFolders(folder);  // when it cannot, the socket says why
  settings.socketPath = folder + "/live.sock";
  return settings;
}

}  // namespace

MonitorPipeline::MonitorPipeline(const Options& options, LiveCapture::DeviceFactory factory, WallClock clock, Log log,
                                 std::size_t ringCapacity, int silenceMs, EventLog* events,
                                 StatusFile* status)
    : feed_(ringCapacity),
      summaries_(summarySettings(options, status), log),
      live_(liveSettings(options), log),
      tee_(summaries_, live_, options.rate, options.sensitivity),
      recorder_(recorderSettings(options, events, status), log, &tee_),
      writer_(feed_, recorder_, options.rate, std::move(clock), log),
      capture_(captureSettings(options, silenceMs, events), std::move(factory), feed_, log) {}

MonitorPipeline::~MonitorPipeline() { stop(); }

void MonitorPipeline::start() { capture_.start(); }

void MonitorPipeline::stop() {
  if (stopped_) return;
  stopped_ = true;
  capture_.stop();
  writer_.stopAndDrain();
}

}  // namespace vorblin::monitor
