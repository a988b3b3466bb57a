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
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- MonitorCapture ------------------------------------------------------------

namespace {

std::string millisText(int ms) {
  char text[32];
  if (ms % 1000 == 0) std::snprintf(text, sizeof text, "%d s", ms / 1000);
  else std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
  return text;
}

}  // namespace

CaptureSupervisor::Settings MonitorCapture::supervisorSettings(const Settings& settings) {
  CaptureSupervisor::Settings s;
  s.rate = settings.rate;
  s.deviceName = settings.deviceName;
  s.stallTime = std::chrono::milliseconds(settings.silenceMs);
  s.watchInterval = std::chrono::milliseconds(settings.watchMs);
  s.steadyWatchInterval = std::chrono::milliseconds(settings.steadyWatchMs);
  s.retryFirst = std::chrono::milliseconds(settings.retryFirstMs);
  s.retryCeiling = std::chrono::milliseconds(settings.retryCeilingMs);
  s.retryCeilingNoticed = std::chrono::milliseconds(settings.retryCeilingNoticedMs);
  s.whenStalled = CaptureSupervisor::WhenStalled::Reopen;
  return s;
}

MonitorCapture::MonitorCapture(Settings settings, DeviceFactory factory, CaptureFeed& feed, Log log)
    : settings_(std::move(settings)),
      feed_(feed),
      log_(std::move(log)),
      supervisor_(supervisorSettings(settings_), std::move(factory), *this) {
  supervisor_.setOutcomeHandler([this](const CaptureOutcome& o) { outcome(o); });
}

MonitorCapture::~MonitorCapture() { supervisor_.stop(); }

std::string MonitorCapture::deviceText() const {
  if (!settings_.deviceName.empty()) return "the input device '" + settings_.deviceName + "'";
  const std::string& name = supervisor_.defaultName();
  return name.empty() ? std::string("the default input") : "the default input ('" + name + "')";
}

// The supervisor's outcomes, on the owner's thread: the log lines, the event
// rows and the feed's breaks; then the outcome goes on to the handler.
void MonitorCapture::outcome(const CaptureOutcome& o) {
  using Kind = CaptureOutcome::Kind;
  std::string retries = millisText(settings_.retryFirstMs) + ", then at most every " +
                        millisText(static_cast<int>(supervisor_.retryCeiling().count()));
  if (supervisor_.hasReturnNotice()) retries += ", or at once when the sound server reports it again";
  switch (o.kind) {
    case Kind::Opened:
      missingLogged_ = false;
      refusedRateLogged_ = 0;
      if (lostOnce_) {
        // Back follows with the gap once samples come.
        log_("input from " + deviceText() + " is back; recording resumes");
        return;
      }
      log_("listening to " + deviceText() + " at " + std::to_string(settings_.rate) + " Hz");
      break;
    case Kind::OpenFailed:
      log_("cannot open " + deviceText() + "; trying again after " + retries);
      break;
    case Kind::Lost:
      log_("input from " + deviceText() + " taken as lost (" + o.reason +
           "); the recording is split here and the device tried again after " + retries);
      if (settings_.events != nullptr)
        settings_.events->add(Event::DeviceLost,
                              EventDetail({{"device", settings_.deviceName.empty() ? "default" : settings_.deviceName},
                                           {"reason", o.reason}}));
      gapPending_.store(true, std::memory_order_release);
      lostOnce_ = true;
      break;
    case Kind::Moved:
      log_("the sound server moved the default input to '" + o.device + "'; the recording is split here");
      if (settings_.events != nullptr) settings_.events->add(Event::DeviceMoved, EventDetail({{"device", o.device}}));
      break;
    case Kind::Back:
    case Kind::SamplesLost:
      break;
    case Kind::Missing:
      if (!missingLogged_) {
        std::string known;
        for (const auto& name : o.devices) known += (known.empty() ? "'" : ", '") + name + "'";
        log_("there is no input device '" + settings_.deviceName +
             "' now (there are: " + (known.empty() ? std::string("none") : known) + ")");
        missingLogged_ = true;
      }
      return;
    case Kind::RateRefused:
      // A server that records at one rate only (JACK) refuses every other:
      // say which rate to choose, once for as long as it lasts.
      if (refusedRateLogged_ != o.rate)
        log_("the input device " + deviceText() + " records at " + std::to_string(o.rate) + " Hz only, not at " +
             std::to_string(settings_.rate) + " Hz: start the monitor with --rate " + std::to_string(o.rate));
      refusedRateLogged_ = o.rate;
      return;
    case Kind::Stuck:
      if (giveUp_) {
        log_("the sound library has not answered for " + std::to_string(WaveInDevice::kStuckFor.count()) +
             " s; giving up so that the monitor can be started afresh");
        supervisor_.halt();
        giveUp_();
      }
      return;
    case Kind::NoDevice:
    case Kind::FormatRefused:
    case Kind::PrepareFailed:
      return;  // the window's first open only
  }
  if (onOutcome_) onOutcome_(o);
}

// The device's thread: the samples go into the feed as they come.
void MonitorCapture::samples(WaveInHandle, const Sample* data, std::size_t count) {
  if (gapPending_.exchange(false, std::memory_order_acq_rel)) feed_.markGap();
  feed_.push(data, count);
  captured_.fetch_add(count, std::memory_order_relaxed);
}

void MonitorCapture::lost(WaveInHandle, std::uint64_t count) { feed_.markLoss(count); }

// Moved: what comes next is another source's sound.
void MonitorCapture::event(WaveInHandle, const StreamEvent&) { feed_.markGap(); }

// --- WriterThread --------------------------------------------------------------

WriterThread::WriterThread(CaptureFeed& feed, Recorder& recorder, std::uint32_t rate, WallClock clock, Log log,
                           std::function<void()> everySecond)
    : feed_(feed),
      recorder_(recorder),
      rate_(rate),
      clock_(std::move(clock)),
      log_(std::move(log)),
      everySecond_(std::move(everySecond)),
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
      // A clock set back ticks at once too, rather than after the step.
      if (now - lastTick >= 1000 || now < lastTick) {
        recorder_.tick(now);
        if (everySecond_) everySecond_();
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
    if (now - lastTick >= 1000 || now < lastTick) {
      recorder_.tick(now);
      if (everySecond_) everySecond_();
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

MonitorCapture::Settings captureSettings(const Options& options, int silenceMs, EventLog* events) {
  MonitorCapture::Settings settings;
  // The first tries come quickly, so that the recording resumes within a
  // second of a server's or device's return; a device that stays away is
  // tried at most every 5 s.
  settings.events = events;
  settings.rate = options.rate;
  settings.deviceName = options.device;
  settings.silenceMs = silenceMs;
  // The monitor needs no low latency: a quarter of a second at a time wakes
  // the device's thread 4 times a second instead of 11 (PulseAudio's
  // default for the window is 93 ms), still 8 deliveries within the 2 s of
  // silence that count as a lost input, and the live rows reach a reader
  // within about 0.3 s.
  settings.fragmentMs = 250;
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

MonitorPipeline::MonitorPipeline(const Options& options, MonitorCapture::DeviceFactory factory, WallClock clock,
                                 Log log, std::size_t ringCapacity, int silenceMs, EventLog* events, StatusFile* status,
                                 std::function<void()> everySecond)
    : feed_(ringCapacity),
      summaries_(summarySettings(options, status), log),
      live_(liveSettings(options), log),
      tee_(summaries_, live_, options.rate, options.sensitivity),
      recorder_(recorderSettings(options, events, status), log, &tee_),
      writer_(feed_, recorder_, options.rate, std::move(clock), log, std::move(everySecond)),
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
