// Measures the live sound path against a private PulseAudio server, the way
// the window drives it: one of two 512-sample blocks queued at a time, the
// other queued again from the notice handler on the event loop's thread.
//
// For every rate it reports the blocks per second that came back against the
// expected rate / 512, the time from start to the first block, the time from
// the rate change (closing the previous capture) to the first block of the
// new one, how long the close and the open held the calling thread, the
// process's CPU time and the context switches of all its threads (each one a
// wake-up or a preemption) per second, and the samples the device dropped.
//
//   vorblin-capture-probe [--device pulse|portaudio] [--seconds 10]
//                         [--rates 48000,44100,...] [--player-latency-ms N]
//                         [--source monitor|sine] [--warm-up-ms N]
//
// The test sound is played into the server's null sink, whose monitor is the
// recorded source. The null sink renders in periods as long as the lowest
// latency its clients ask for (about 2 s for a player with the default
// buffer), so the first block after a start can wait that long whatever the
// recording side does; --player-latency-ms asks the player for a low latency
// to measure the recording side alone. --source sine records instead from a
// sine source of the server's own (module-sine-source), which runs on its own
// clock as a microphone does, with no player at all.
#include <sys/resource.h>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/wave_in.h"
#include "support/pulse_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorblin::Sample;

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// CPU seconds of the whole process.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of the process, summed: voluntary ones
// (a thread went to sleep: one per wake-up) or the others (preemptions).
long long contextSwitches(bool voluntary) {
  long long total = 0;
  const std::string key = voluntary ? "voluntary_ctxt_switches:" : "nonvoluntary_ctxt_switches:";
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream status(("/proc/self/task/" + task + "/status").toStdString());
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) total += std::stoll(line.substr(line.find(':') + 1));
  }
  return total;
}

int threadCount() {
  return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Runs the event loop for `ms`, or until `done` (checked every 5 ms). The
// loop sleeps between events, so the process's CPU time is the sound path's.
void runEventsFor(int ms, const std::function<bool()>& done = {}) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  QTimer check;
  if (done) {
    QObject::connect(&check, &QTimer::timeout, [&] {
      if (done()) loop.quit();
    });
    check.start(5);
  }
  if (!(done && done())) loop.exec();
}

// One capture at one rate, driven like the window's capture.
struct Session {
  vorblin::WaveInDevice& device;
  vorblin::WaveInNoticeReceiver receiver;
  vorblin::WaveInHandle handle;
  std::vector<Sample> bufferA = std::vector<Sample>(1024), bufferB = std::vector<Sample>(1024);
  vorblin::WaveHeader a, b;
  bool fillingB = false;
  std::vector<Clock::time_point> arrivals;

  explicit Session(vorblin::WaveInDevice& d) : device(d) {
    receiver.setHandler([this](const vorblin::WaveInNotice& notice) {
      if (notice.handle != handle) return;  // handed back by an earlier capture's reset
      arrivals.push_back(Clock::now());
      vorblin::WaveHeader* next = fillingB ? &a : &b;
      fillingB = !fillingB;
      device.addBuffer(handle, next, vorblin::kWaveHeaderSize);
      device.start(handle);
    });
    for (auto [h, buf] : {std::pair{&a, &bufferA}, std::pair{&b, &bufferB}}) {
      h->lpData = buf->data();
      h->dwBufferLength = 1024;
      h->dwLoops = 1;
    }
  }

  bool open(std::uint32_t rate) {
    const vorblin::PcmWaveFormat format{vorblin::kWaveFormatPcm, 1, rate, 2 * rate, 2, 16};
    if (device.numDevs() == 0 || device.queryFormat(0, format) != 0) return false;
    if (device.open(handle, 0, format, &receiver) != 0) return false;
    device.prepareHeader(handle, &a, vorblin::kWaveHeaderSize);
    device.prepareHeader(handle, &b, vorblin::kWaveHeaderSize);
    fillingB = false;
    device.addBuffer(handle, &a, vorblin::kWaveHeaderSize);
    device.start(handle);
    return true;
  }

  void close() {
    device.reset(handle);
    device.unprepareHeader(handle, &a, vorblin::kWaveHeaderSize);
    device.unprepareHeader(handle, &b, vorblin::kWaveHeaderSize);
    device.close(handle);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string deviceName = "pulse";
  int seconds = 10;
  int playerLatency = 0;
  std::string sourceKind = "monitor";
  int warmUp = 0;
  std::vector<std::uint32_t> rates = {48000, 44100, 32075, 32000, 22050, 16000, 11025, 8000, 6000, 96000, 192000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--device") {
      deviceName = value;
    } else if (option == "--seconds") {
      seconds = std::stoi(value);
    } else if (option == "--player-latency-ms") {
      playerLatency = std::stoi(value);
    } else if (option == "--warm-up-ms") {
      warmUp = std::stoi(value);
    } else if (option == "--source" && (value == "monitor" || value == "sine")) {
      sourceKind = value;
    } else if (option == "--rates") {
      rates.clear();
      for (const QString& r : QString::fromStdString(value).split(',')) rates.push_back(r.toUInt());
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }

  vorblin::test_support::PulseServer pulse;
  if (!pulse.start()) {
    std::fprintf(stderr, "%s\n", pulse.error().toLocal8Bit().constData());
    return 1;
  }
  if (sourceKind == "sine") {
    QString out;
    if (!pulse.run("pactl",
                   {"load-module", "module-sine-source", "source_name=vorblin_sine", "rate=48000", "frequency=1000"},
                   &out) ||
        !pulse.run("pactl", {"set-default-source", "vorblin_sine"}, &out)) {
      std::fprintf(stderr, "no sine source: %s\n", out.toLocal8Bit().constData());
      return 1;
    }
  } else {
    const QString sound = pulse.runtimeDir() + "/tone.wav";
    if (!pulse.makeTone(sound, 1000, 48000, rates.size() * (seconds + 3) + 30) || !pulse.play(sound, playerLatency)) {
      std::fprintf(stderr, "no test sound: %s\n", pulse.error().toLocal8Bit().constData());
      return 1;
    }
  }

#ifdef VORBLIN_PROBE_BASELINE
  std::unique_ptr<vorblin::WaveInDevice> device = vorblin::makePortAudioDevice();
  deviceName = "portaudio (baseline)";
#else
  std::unique_ptr<vorblin::WaveInDevice> device =
      deviceName == "portaudio" ? vorblin::makePortAudioDevice() : vorblin::makePulseDevice();
  if (!device) {
    std::fprintf(stderr, "device %s not built\n", deviceName.c_str());
    return 1;
  }
#endif

  if (sourceKind == "sine")
    std::printf("device: %s, %d s per rate, source: the server's sine source\n", deviceName.c_str(), seconds);
  else
    std::printf("device: %s, %d s per rate, player latency %s\n", deviceName.c_str(), seconds,
                playerLatency > 0 ? (std::to_string(playerLatency) + " ms").c_str() : "default");
  std::printf("%7s %9s %9s %7s %10s %10s %8s %8s %7s %8s %9s %7s %8s\n", "rate", "blocks/s", "expected", "lost%",
              "first(ms)", "change(ms)", "close(ms)", "open(ms)", "cpu%", "wakes/s", "preempt/s", "threads", "dropped");
  if (warmUp > 0) runEventsFor(warmUp);
  std::unique_ptr<Session> previous;
  for (std::uint32_t rate : rates) {
    // The rate change as the window makes it: close the old capture, open
    // and start the new one, on this thread.
    const auto changed = Clock::now();
    if (previous) previous->close();
    const auto closed = Clock::now();
    auto session = std::make_unique<Session>(*device);
    const bool opened = session->open(rate);
    const auto started = Clock::now();
    if (!opened) {
      std::printf("%7u  open failed\n", rate);
      session.reset();
      previous.reset();
      continue;
    }
    runEventsFor(5000, [&] { return !session->arrivals.empty(); });
    if (session->arrivals.empty()) {
      std::printf("%7u  no block in 5 s\n", rate);
      previous = std::move(session);
      continue;
    }
    const auto first = session->arrivals.front();
    // Let the start settle, then count whole seconds.
    runEventsFor(1000);
    const std::size_t countFrom = session->arrivals.size();
    const auto t0 = Clock::now();
    const double cpu0 = cpuSeconds();
    const long long wakes0 = contextSwitches(true), preempts0 = contextSwitches(false);
    runEventsFor(seconds * 1000);
    const auto t1 = Clock::now();
    const double cpu = cpuSeconds() - cpu0;
    const long long wakes = contextSwitches(true) - wakes0, preempts = contextSwitches(false) - preempts0;
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    const double perSecond = (session->arrivals.size() - countFrom) / elapsed;
    const double expected = rate / 512.0;
#ifdef VORBLIN_PROBE_BASELINE
    const unsigned long long dropped = 0;
#else
    const unsigned long long dropped = device->droppedSamples(session->handle);
#endif
    std::printf("%7u %9.2f %9.2f %7.2f %10.1f %10.1f %8.1f %8.1f %7.2f %8.0f %9.0f %7d %8llu\n", rate, perSecond,
                expected, 100.0 * (expected - perSecond) / expected, msSince(started, first), msSince(changed, first),
                msSince(changed, closed), msSince(closed, started), 100.0 * cpu / elapsed, wakes / elapsed,
                preempts / elapsed, threadCount(), dropped);
    std::fflush(stdout);
    previous = std::move(session);
  }
  if (previous) previous->close();
  runEventsFor(200);
  return 0;
}
