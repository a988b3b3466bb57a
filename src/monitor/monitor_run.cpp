#include "monitor/monitor_run.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>

namespace vorblin::monitor {

namespace {

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

LiveCapture::LiveCapture(Settings settings, DeviceFactory factory, CaptureFeed& feed, Log log)
    : settings_(std::move(settings)),
      factory_(std::move(factory)),
      feed_(feed),
      log_(std::move(log)),
      receiver_([this](const WaveInNotice& notice) { onNotice(notice); }) {
  buffers_.assign(static_cast<std::size_t>(settings_.blocks), std::vector<Sample>(kBlockSamples));
  watchdog_.setInterval(250);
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

void LiveCapture::start() {
  stopping_ = false;
  if (open()) {
    log_("listening to " + deviceText() + " at " + std::to_string(settings_.rate) + " Hz");
  } else {
    log_("cannot open " + deviceText() + "; trying again every " +
         std::to_string(settings_.retryMs / 1000) + " s");
    nextTryMs_ = steadyMs() + settings_.retryMs;
  }
  watchdog_.start();
}

bool LiveCapture::open() {
  device_ = factory_();
  if (!device_) return false;
  PcmWaveFormat format;
  format.wFormatTag = kWaveFormatPcm;
  format.nChannels = 1;
  format.nSamplesPerSec = settings_.rate;
  format.nAvgBytesPerSec = 2 * settings_.rate;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  // Device ids change as devices come and go: the name is looked up afresh.
  unsigned deviceId = 0;
  if (settings_.deviceName.empty()) {
    const auto names = device_->deviceNames();
    defaultName_ = names.empty() ? std::string() : names.front();
  } else {
    const auto names = device_->deviceNames();
    const auto it = std::find(names.begin(), names.end(), settings_.deviceName);
    if (it == names.end()) {
      if (!missingLogged_) {
        std::string known;
        for (const auto& name : names) known += (known.empty() ? "'" : ", '") + name + "'";
        log_("there is no input device '" + settings_.deviceName + "' now (there are: " +
             (known.empty() ? std::string("none") : known) + ")");
        missingLogged_ = true;
      }
      device_.reset();
      return false;
    }
    deviceId = static_cast<unsigned>(it - names.begin());
  }
  WaveInHandle handle;
  const MMResult opened = device_->open(handle, deviceId, format, &receiver_);
  if (opened != kMMSysErrNoError) {
    // A server that records at one rate only (JACK) refuses every other:
    // say which rate to choose, once for as long as it lasts.
    const std::uint32_t serverRate = opened == kWaveErrBadFormat ? device_->serverRate() : 0;
    if (serverRate != 0 && serverRate != settings_.rate) {
      if (refusedRateLogged_ != serverRate)
        log_("the input device " + deviceText() + " records at " + std::to_string(serverRate) +
             " Hz only, not at " + std::to_string(settings_.rate) + " Hz: start the monitor with --rate " +
             std::to_string(serverRate));
      refusedRateLogged_ = serverRate;
    }
    device_.reset();
    return false;
  }
  refusedRateLogged_ = 0;
  headers_.clear();
  bool ok = true;
  for (auto& buffer : buffers_) {
    auto header = std::make_unique<WaveHeader>();
    header->lpData = buffer.data();
    header->dwBufferLength = static_cast<std::uint32_t>(buffer.size() * sizeof(Sample));
    header->dwLoops = 1;
    ok = ok && device_->prepareHeader(handle, header.get(), kWaveHeaderSize) == kMMSysErrNoError &&
         device_->addBuffer(handle, header.get(), kWaveHeaderSize) == kMMSysErrNoError;
    headers_.push_back(std::move(header));
  }
  handle_ = handle;
  ok = ok && device_->start(handle) == kMMSysErrNoError;
  if (!ok) {
    close();
    return false;
  }
  missingLogged_ = false;
  dropped_ = 0;
  lastBlockMs_ = steadyMs();
  return true;
}

void LiveCapture::close() {
  if (!device_) return;
  // From here on the device's notices are those of a closed device: their
  // samples still go into the feed, but no block is queued again.
  const WaveInHandle handle = handle_;
  handle_ = WaveInHandle{};
  if (!handle.isNone()) {
    device_->reset(handle);
    // The blocks handed back by the reset are moved into the feed now, while
    // they still belong before whatever comes next.
    QCoreApplication::sendPostedEvents(&receiver_);
    for (auto& header : headers_) device_->unprepareHeader(handle, header.get(), kWaveHeaderSize);
    device_->close(handle);
  }
  device_.reset();
}

void LiveCapture::onNotice(const WaveInNotice& notice) {
  const bool current = !handle_.isNone() && notice.handle == handle_;
  if (current && gapPending_) {
    feed_.markGap();
    gapPending_ = false;
  }
  if (current) {
    // Samples the device itself had to drop lie before this block.
    const std::uint64_t dropped = device_->droppedSamples(handle_);
    if (dropped > dropped_) feed_.markLoss(dropped - dropped_);
    dropped_ = dropped;
  }
  if (!notice.samples.empty()) {
    feed_.push(notice.samples.data(), notice.samples.size());
    captured_ += notice.samples.size();
  }
  if (!current) return;  // a block of a device closed since
  lastBlockMs_ = steadyMs();
  if (stopping_) return;
  for (auto& header : headers_)
    if (header.get() == notice.header) {
      device_->addBuffer(handle_, header.get(), kWaveHeaderSize);
      break;
    }
}

void LiveCapture::watch() {
  if (stopping_) return;
  const std::int64_t now = steadyMs();
  if (isOpen()) {
    if (now - lastBlockMs_ <= settings_.silenceMs) return;
    log_("no sound from " + deviceText() + " for " + std::to_string(settings_.silenceMs / 1000) +
         " s: taken as lost; the recording is split here and the device tried again every " +
         std::to_string(settings_.retryMs / 1000) + " s");
    if (settings_.events != nullptr)
      settings_.events->add(Event::DeviceLost,
                            EventDetail({{"device", settings_.deviceName.empty() ? "default" : settings_.deviceName}}));
    close();
    gapPending_ = true;
    nextTryMs_ = now + settings_.retryMs;
    return;
  }
  if (now < nextTryMs_) return;
  if (open()) {
    log_("input from " + deviceText() + " is back; recording resumes");
  } else {
    nextTryMs_ = now + settings_.retryMs;
  }
}

void LiveCapture::stop() {
  stopping_ = true;
  watchdog_.stop();
  close();
}

// --- WriterThread --------------------------------------------------------------

WriterThread::WriterThread(CaptureFeed& feed, Recorder& recorder, std::uint32_t rate, Clock clock, Log log)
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
  if (thread_.joinable()) thread_.join();
}

void WriterThread::run() {
  std::vector<Sample> buffer(16384);
  std::int64_t lastTick = clock_();
  bool stopSeen = false;
  for (;;) {
    std::optional<CaptureFeed::Break> brk;
    const std::size_t n = feed_.read(buffer.data(), buffer.size(), brk);
    if (brk) {
      if (brk->lost != 0)
        log_(std::to_string(brk->lost) + " samples (" + secondsText(brk->lost, rate_) +
             ") of input were lost before they could be written (a buffer overflowed); the recording is split there");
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
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const std::uint64_t behind = feed_.backlog() + n;
    const std::int64_t now = clock_();
    recorder_.feed(buffer.data(), n,
                   now - static_cast<std::int64_t>(behind * 1000 / rate_));
    if (now - lastTick >= 1000) {
      recorder_.tick(now);
      lastTick = now;
    }
  }
  recorder_.finish(clock_());
}

// --- MonitorPipeline -----------------------------------------------------------

namespace {

RecorderSettings recorderSettings(const Options& options, EventLog* events) {
  RecorderSettings settings;
  settings.events = events;
  settings.out = options.out;
  settings.colony = options.colony;
  settings.rate = options.rate;
  settings.segmentMs = options.segmentMs;
  settings.everyMs = options.everyMs;
  settings.forMs = options.forMs;
  return settings;
}

SummarySettings summarySettings(const Options& options) {
  SummarySettings settings;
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

MonitorPipeline::MonitorPipeline(const Options& options, LiveCapture::DeviceFactory factory, Clock clock, Log log,
                                 std::size_t ringCapacity, int silenceMs, EventLog* events)
    : feed_(ringCapacity),
      summaries_(summarySettings(options), log),
      live_(liveSettings(options), log),
      tee_(summaries_, live_, options.rate, options.sensitivity),
      recorder_(recorderSettings(options, events), log, &tee_),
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
