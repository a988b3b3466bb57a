// vorblin-monitor-day: a simulated day (or any number of hours) through the
// monitor's whole pipeline, as fast as it goes: a file-backed fake device
// hands back blocks on its own thread, the capture moves them into the ring,
// the writer thread records, analyses and summarises, and the clock is the
// sound's own (the first sample's time plus the samples delivered). Prints
// the resident memory at the start, every simulated hour and at the end, the
// CPU time per second of sound, and the sizes of the day's folder.
//
//   vorblin-monitor-day SOUND.wav [--hours 24] [--rate R] [--out DIR]
// SOUND is played in a loop (its rate is used unless --rate is given: then
// it should have that rate).
#include <sndfile.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "capture/wave_in.h"
#include "monitor/monitor_run.h"
#include "monitor/options.h"

namespace {

using namespace vorblin;
using namespace vorblin::monitor;

long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Plays a file's samples in a loop, block by block, as fast as the monitor's
// ring takes them (it waits while the ring is more than half full, so the
// simulation measures the pipeline, not losses).
class FileWaveIn final : public WaveInDevice {
 public:
  FileWaveIn(std::vector<Sample> sound, std::uint64_t total, std::function<bool()> room,
             std::atomic<std::uint64_t>& delivered)
      : sound_(std::move(sound)), total_(total), room_(std::move(room)), delivered_(delivered) {}
  ~FileWaveIn() override { stopThread(); }

  unsigned numDevs() override { return 1; }
  MMResult queryFormat(unsigned, const PcmWaveFormat&) override { return kMMSysErrNoError; }
  MMResult open(WaveInHandle& handle, unsigned, const PcmWaveFormat&, WaveInNoticeReceiver* receiver) override {
    receiver_ = receiver;
    handle = handle_ = WaveInHandle{1};
    return kMMSysErrNoError;
  }
  // The monitor streams: the blocks go to the sink from the player's thread.
  MMResult openStream(WaveInHandle& handle, unsigned, const PcmWaveFormat&, StreamSink* sink) override {
    sink_ = sink;
    handle = handle_ = WaveInHandle{1};
    return kMMSysErrNoError;
  }
  MMResult prepareHeader(WaveInHandle, WaveHeader* h, std::uint32_t) override {
    h->dwFlags |= kWhdrPrepared;
    return kMMSysErrNoError;
  }
  MMResult addBuffer(WaveInHandle, WaveHeader* h, std::uint32_t) override {
    if (sink_ != nullptr) return kMMSysErrNotSupported;
    std::lock_guard lock(mutex_);
    queue_.push_back(h);
    wake_.notify_one();
    return kMMSysErrNoError;
  }
  MMResult start(WaveInHandle) override {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return kMMSysErrNoError;
  }
  MMResult reset(WaveInHandle) override {
    stopThread();
    std::lock_guard lock(mutex_);
    if (receiver_ != nullptr)
      for (WaveHeader* h : queue_) receiver_->post(WaveInNotice{handle_, h, h->lpData, {}});
    queue_.clear();
    return kMMSysErrNoError;
  }
  MMResult unprepareHeader(WaveInHandle, WaveHeader* h, std::uint32_t) override {
    h->dwFlags &= ~kWhdrPrepared;
    return kMMSysErrNoError;
  }
  MMResult close(WaveInHandle) override { return kMMSysErrNoError; }

 private:
  void stopThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    std::uint64_t position = 0;
    if (sink_ != nullptr) {
      std::vector<Sample> block(kBlockSamples);
      while (delivered_.load() < total_) {
        {
          std::lock_guard lock(mutex_);
          if (stop_) return;
        }
        while (!room_()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (auto& s : block) s = sound_[position++ % sound_.size()];
        sink_->samples(handle_, block.data(), block.size());
        delivered_.fetch_add(kBlockSamples, std::memory_order_release);
      }
      return;
    }
    while (delivered_.load() < total_) {
      WaveHeader* h = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        h = queue_.front();
        queue_.pop_front();
      }
      while (!room_()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      WaveInNotice notice{handle_, h, h->lpData, std::vector<Sample>(kBlockSamples)};
      for (auto& s : notice.samples) s = sound_[position++ % sound_.size()];
      receiver_->post(std::move(notice));
      delivered_.fetch_add(kBlockSamples, std::memory_order_release);
    }
  }

  std::vector<Sample> sound_;
  std::uint64_t total_;
  std::function<bool()> room_;
  std::atomic<std::uint64_t>& delivered_;
  WaveInNoticeReceiver* receiver_ = nullptr;
  StreamSink* sink_ = nullptr;
  WaveInHandle handle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WaveHeader*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  if (argc < 2) {
    std::cerr << "usage: vorblin-monitor-day SOUND.wav [--hours H] [--rate R] [--out DIR]\n";
    return 2;
  }
  double hours = 24;
  std::uint32_t rate = 0;
  std::string out;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--hours") hours = std::stod(argv[i + 1]);
    else if (a == "--rate") rate = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (a == "--out") out = argv[i + 1];
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
  if (!f) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<Sample> sound(static_cast<std::size_t>(info.frames));
  sf_readf_short(f, sound.data(), info.frames);  // mono expected
  sf_close(f);
  if (rate == 0) rate = static_cast<std::uint32_t>(info.samplerate);
  QTemporaryDir tmp;
  if (out.empty()) out = tmp.path().toStdString();

  const auto parsed = ParseOptions({"--out", out, "--colony", "c7", "--rate", std::to_string(rate)});
  const std::uint64_t total = static_cast<std::uint64_t>(hours * 3600 * rate);
  std::atomic<std::uint64_t> delivered{0};
  const std::int64_t t0 = 1797379200000;  // midnight UTC: one whole day
  const WallClock clock = [&] {
    return t0 + static_cast<std::int64_t>(delivered.load(std::memory_order_acquire) * 1000 / rate);
  };
  std::vector<std::string> log;
  std::mutex logMutex;
  MonitorPipeline* pipelinePtr = nullptr;
  const std::size_t ring = std::size_t{1} << 20;
  MonitorPipeline pipeline(
      *parsed.options,
      [&]() -> std::unique_ptr<WaveInDevice> {
        return std::make_unique<FileWaveIn>(
            sound, total, [&] { return pipelinePtr->feed().pending() < ring / 2; }, delivered);
      },
      clock,
      [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        log.push_back(line);
      },
      ring,
      // The fake device waits while the ring is half full: however long the
      // writer takes (a sync on a busy disk), that is no lost device.
      600000);
  pipelinePtr = &pipeline;

  const long rssStart = rssKb();
  const double cpuStart = cpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  std::printf("start: RSS %ld kB\n", rssStart);
  pipeline.start();
  std::uint64_t nextReport = 3600ull * rate;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const std::uint64_t d = delivered.load();
    if (d >= nextReport) {
      std::printf("hour %2llu: RSS %ld kB, CPU %.1f s\n", static_cast<unsigned long long>(d / (3600ull * rate)),
                  rssKb(), cpuSeconds() - cpuStart);
      std::fflush(stdout);
      nextReport += 3600ull * rate;
    }
    if (d >= total && pipeline.feed().pending() == 0) QCoreApplication::quit();
  });
  poll.start(20);
  QCoreApplication::exec();
  pipeline.stop();
  const double cpu = cpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double soundSeconds = static_cast<double>(delivered.load()) / rate;
  std::printf("end: RSS %ld kB; %.0f s of sound at %u Hz in %.1f s wall, %.1f s CPU: %.3f %% of one core\n", rssKb(),
              soundSeconds, rate, wall, cpu, 100.0 * cpu / soundSeconds);
  std::printf("segments completed: %llu, samples lost: %llu\n",
              static_cast<unsigned long long>(pipeline.recorder().segmentsCompleted()),
              static_cast<unsigned long long>(pipeline.feed().lostTotal()));
  for (const auto& line : log) std::printf("log: %s\n", line.c_str());
  std::fflush(stdout);
  std::system(("du -sh " + out + "/c7/* | head -20").c_str());
  return 0;
}
