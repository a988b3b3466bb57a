#include "monitor/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>

#include "capture/pulse_return_watch.h"
#include "capture/wave_in.h"
#include "monitor/clock_watch.h"
#include "monitor/day_summaries.h"
#include "monitor/event_log.h"
#include "monitor/local_days.h"
#include "monitor/monitor_run.h"
#include "monitor/options.h"
#include "monitor/recorder.h"
#include "monitor/segment_file.h"
#include "monitor/status_file.h"
#include "summary/start_time.h"
#include "vorblin_version.h"

namespace vorblin::monitor {

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
// The write end of the pipe that wakes the event loop when a stop signal
// comes (-1: none), so that the loop sleeps until then instead of looking.
volatile std::sig_atomic_t g_stopPipe = -1;

void onStopSignal(int signal) {
  g_stopSignal = signal;
  if (g_stopPipe >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe, &byte, 1);
    errno = saved;
  }
}

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A closed terminal (SIGHUP) ends the monitor as cleanly as a stop.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Log lines: one per event. Under systemd the journal stamps them itself;
// by hand they get the UTC time in front.
class LineLog {
 public:
  explicit LineLog(std::ostream& err) : err_(err), stamped_(std::getenv("JOURNAL_STREAM") == nullptr) {}
  void operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (stamped_) err_ << Rfc3339(SystemNowMs()) << " ";
    err_ << "vorblin-monitor: " << line << std::endl;
  }

 private:
  std::ostream& err_;
  bool stamped_;
  std::mutex mutex_;
};

// The sound system: a PulseAudio (or PipeWire) server when one answers, the
// sound cards through PortAudio otherwise, as for a system service that runs
// outside any desktop session. A fresh device object at every open, so the
// choice and the device list are made again after a device or server is lost.
std::unique_ptr<WaveInDevice> soundSystem() { return makeSystemDevice(); }

// Makes DIR/LABEL and proves that a file can be created in it; the reason
// when not.
std::string checkWritable(const std::string& folder) {
  if (!MakeFolders(folder)) return std::strerror(errno);
  std::string probe = folder + "/.vorblin-monitor-probe-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

// "1 segment", "2 segments".
std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A configuration error goes into the colony's event log too, when the
// options name a colony folder that exists (none is made for it).
void logConfigError(const ParseResult& parsed) {
  if (parsed.out.empty() || !IsValidColonyLabel(parsed.colony)) return;
  const std::string folder = parsed.out + "/" + parsed.colony;
  if (::access(folder.c_str(), W_OK) != 0) return;
  EventLog events(folder, LocalDays(QTimeZone::systemTimeZone()), SystemNowMs, nullptr);
  events.add(Event::ConfigError, EventDetail({{"reason", parsed.error}}));
}

}  // namespace

int RunMonitor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.options) {
    err << "vorblin-monitor: " << parsed.error << "\n";
    logConfigError(parsed);
    return kExitUsage;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    out << MonitorHelpText();
    return kExitOk;
  }
  if (options.version) {
    out << "vorblin-monitor " << VORBLIN_VERSION << "\n";
    return kExitOk;
  }
  if (options.listDevices) {
    // The names --device takes; the first is the system's default input.
    const auto device = soundSystem();
    const auto names = device ? device->deviceNames() : std::vector<std::string>{};
    if (names.empty()) {
      err << "vorblin-monitor: no input device found\n";
      return kExitFailed;
    }
    for (const auto& name : names) out << name << "\n";
    return kExitOk;
  }
  const std::string base = options.out + "/" + options.colony;
  if (const std::string why = checkWritable(base); !why.empty()) {
    err << "vorblin-monitor: cannot write to " << base << ": " << why << "\n";
    return kExitUsage;
  }

  // One monitor per colony folder: a second one would take the first one's
  // unfinished segment for a leftover and write into the same files. The
  // lock is held on the folder itself, which cannot be deleted while it
  // holds anything, so no file that someone deletes lets a second one in.
  const int lock = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    err << "vorblin-monitor: "
        << (lock < 0 ? "cannot open " + base + ": " + std::strerror(errno)
                     : "another vorblin-monitor is recording into " + base)
        << "\n";
    if (lock >= 0) ::close(lock);
    return kExitUsage;
  }
  // Held until the process ends.

  LineLog lineLog(err);
  const Log log = [&lineLog](const std::string& line) { lineLog(line); };
  const LocalDays days(ParseTimeZone(options.timezone));
  EventLog events(base, days, SystemNowMs, log);
  const std::string deviceName = options.device.empty() ? std::string("default") : options.device;

  for (const Recovery& r : RecoverTemporaries(options.out, options.colony)) {
    if (!r.aside.empty()) {
      log("found the unfinished recording " + r.temporary + ", which holds no audio; moved aside as " + r.aside);
    } else if (r.partial.empty()) {
      log("found the unfinished recording " + r.temporary + ", which cannot be recovered now (" + r.error +
          "); it is tried again at the next start");
    } else {
      log("found the unfinished recording " + r.temporary + " and kept its " + counted(r.samples, "sample", "samples") +
          " as " + r.partial);
      const auto slash = r.partial.rfind('/');
      const std::string kept = slash == std::string::npos ? r.partial : r.partial.substr(slash + 1);
      // The rows written before the crash named the segment's own name.
      const std::string segment = FinalPathForTemporary(r.temporary);
      const std::string segmentName = segment.substr(segment.rfind('/') + 1);
      const std::string folder = segment.substr(0, segment.rfind('/'));
      const std::string date = folder.substr(folder.rfind('/') + 1);
      const std::string problem = RenameInBandRows(BandFilesFrom(base, date), segmentName, kept);
      if (!problem.empty()) log(problem + "; its rows still name " + segmentName);
      events.add(Event::SegmentRecovered, EventDetail({{"file", kept}, {"samples", std::to_string(r.samples)}}));
    }
  }

  // A stop signal wakes the event loop through a pipe.
  int stopPipe[2];
  if (::pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    log(std::string("cannot make a pipe for the stop signals: ") + std::strerror(errno));
    return kExitFailed;
  }
  g_stopPipe = stopPipe[1];
  installStopSignals();

  events.add(Event::Started, EventDetail({{"version", VORBLIN_VERSION},
                                          {"device", deviceName},
                                          {"rate", std::to_string(options.rate)},
                                          {"timezone", days.zoneName()}}));
  StatusFile::Fixed fixed;
  fixed.colony = options.colony;
  fixed.device = deviceName;
  fixed.rate = options.rate;
  fixed.interval = options.intervalSeconds;
  fixed.version = VORBLIN_VERSION;
  fixed.pid = static_cast<long long>(::getpid());
  StatusFile status(base, fixed, days, SystemNowMs, log, &events);
  status.start();
  // A clock that is set (by hand, or by NTP at boot) changes the names of
  // the segments that follow: said in the log and the event log. Checked on
  // the writer's thread with its tick, once a second.
  ClockWatch clockWatch(SystemNowMs, [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });
  const auto checkClock = [&clockWatch, &log, &events] {
    const auto step = clockWatch.check();
    if (!step) return;
    char text[48];
    std::snprintf(text, sizeof text, "%+.3f s", static_cast<double>(*step) / 1000.0);
    log(std::string("the wall clock was set by ") + text + "; segments started from now on are named by the new time");
    events.add(Event::ClockJumped, EventDetail({{"jump_ms", std::to_string(*step)}}));
  };
  MonitorPipeline pipeline(options, soundSystem, SystemNowMs, log, std::size_t{1} << 22, 2000, &events, &status,
                           checkClock);
  pipeline.setCaptureOutcomeHandler([&status](const CaptureOutcome& outcome) {
    using Kind = CaptureOutcome::Kind;
    if (outcome.kind == Kind::OpenFailed || outcome.kind == Kind::Lost) status.setDeviceMissing(true);
    if (outcome.kind == Kind::Opened || outcome.kind == Kind::Back) status.setDeviceMissing(false);
  });
  // A lost device is tried again at once when the PulseAudio server or a
  // source comes back, not at the retry schedule's next try.
  pipeline.setReturnNotice(makePulseReturnNotice());
  // A sound library that stays stuck cannot record in this process again:
  // the monitor ends with a failure, which systemd's Restart= answers.
  bool gaveUp = false;
  pipeline.setGiveUp([&gaveUp] {
    gaveUp = true;
    QCoreApplication::quit();
  });
  pipeline.start();

  QSocketNotifier signalWatch(stopPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalWatch, &QSocketNotifier::activated, [&stopPipe] {
    char bytes[16];
    while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (g_stopSignal != 0) QCoreApplication::quit();
  });
  // A signal that came before the pipe was there.
  if (g_stopSignal != 0) QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  g_stopPipe = -1;
  signalWatch.setEnabled(false);
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);

  if (gaveUp) {
    status.setStopping();
    pipeline.stop();
    status.stop();
    log("stopped; " + counted(pipeline.recorder().segmentsCompleted(), "segment", "segments") +
        " completed; ending with a failure, since the sound library does not answer");
    events.add(Event::Stopped, EventDetail({{"reason", "the sound library does not answer"}}));
    return kExitFailed;
  }
  const std::string signal = signalName(g_stopSignal);
  log("stopping on " + signal);
  status.setStopping();
  pipeline.stop();
  status.stop();
  log("stopped; " + counted(pipeline.recorder().segmentsCompleted(), "segment", "segments") + " completed");
  events.add(Event::Stopped, EventDetail({{"signal", signal}}));
  return kExitOk;
}

}  // namespace vorblin::monitor
