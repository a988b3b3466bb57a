#pragma once
// The running monitor: the capture on the device's side, the writer thread
// on the other, and the ring between them.
//
//   sound library thread --(device layer)--> Qt notice on the main thread
//     --> CaptureFeed (lock-free ring) --> writer thread: Recorder (FLAC
//     segments, analysis, band levels, timeline, live rows on OUT/LABEL/live.sock)
//
// The main thread only moves samples from the device's notices into the ring
// and watches the device; it never waits for the disk. The writer thread does
// all file work, so a slow disk only lets the ring fill.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/wave_in.h"
#include "monitor/day_summaries.h"
#include "monitor/event_log.h"
#include "monitor/feed.h"
#include "monitor/live_feed.h"
#include "monitor/options.h"
#include "monitor/recorder.h"

namespace vorblin::monitor {

using Log = std::function<void(const std::string&)>;
using Clock = std::function<std::int64_t()>;  // wall-clock UTC milliseconds

// The wall clock.
std::int64_t SystemNowMs();

// Opens the device, keeps blocks queued with it and moves every returned
// block into the feed. When no block comes for `silenceMs` the device is
// taken as lost: logged once, closed, and opened again every `retryMs` until
// it works; the feed gets a gap so the recording splits there.
class LiveCapture : public QObject {
 public:
  struct Settings {
    std::uint32_t rate = 44100;
    std::string deviceName;  // empty: the system's default input
    int silenceMs = 2000;
    int retryMs = 5000;
    int blocks = 16;  // kept queued with the device at any time
    EventLog* events = nullptr;  // gets a row when the device is taken as lost
  };
  using DeviceFactory = std::function<std::unique_ptr<WaveInDevice>()>;

  LiveCapture(Settings settings, DeviceFactory factory, CaptureFeed& feed, Log log);
  ~LiveCapture() override;

  // Opens the device (or schedules the retries when it cannot).
  void start();
  // Stops input; the blocks handed back are still moved into the feed before
  // this returns. The device is closed.
  void stop();

  bool isOpen() const { return !handle_.isNone(); }
  std::uint64_t samplesCaptured() const { return captured_; }

 private:
  bool open();
  std::string deviceText() const;
  void close();
  void onNotice(const WaveInNotice& notice);
  void watch();

  Settings settings_;
  DeviceFactory factory_;
  CaptureFeed& feed_;
  Log log_;
  WaveInNoticeReceiver receiver_;
  std::unique_ptr<WaveInDevice> device_;
  WaveInHandle handle_;
  std::vector<std::unique_ptr<WaveHeader>> headers_;
  std::vector<std::vector<Sample>> buffers_;
  QTimer watchdog_;
  std::int64_t lastBlockMs_ = 0;
  std::int64_t nextTryMs_ = 0;
  bool gapPending_ = false;
  bool stopping_ = false;
  std::uint64_t captured_ = 0;
  std::uint64_t dropped_ = 0;  // the device's count of dropped samples, as last seen
  bool missingLogged_ = false;
  std::string defaultName_;  // the sound system's name of its default input, as last opened
  std::uint32_t refusedRateLogged_ = 0;  // the server's rate, once its refusal was logged
};

// Runs a Recorder on its own thread, fed from the feed. The time of each
// batch is the clock's time less the writer's backlog.
class WriterThread {
 public:
  WriterThread(CaptureFeed& feed, Recorder& recorder, std::uint32_t rate, Clock clock, Log log);
  ~WriterThread();  // stops and joins
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Reads what is left in the feed, completes the segment, writes the
  // summaries out, and joins.
  void stopAndDrain();

 private:
  void run();

  CaptureFeed& feed_;
  Recorder& recorder_;
  std::uint32_t rate_;
  Clock clock_;
  Log log_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The whole monitor for one set of options: capture, feed, writer thread,
// recorder and summaries. The program runs it with the sound system and the
// wall clock; measurements run the very same pipeline with a fake device and
// a simulated clock.
class MonitorPipeline {
 public:
  // `silenceMs`: how long without a block before the device counts as lost.
  // `events` (may be null) gets the rows of what happens while recording.
  MonitorPipeline(const Options& options, LiveCapture::DeviceFactory factory, Clock clock, Log log,
                  std::size_t ringCapacity = std::size_t{1} << 22, int silenceMs = 2000,
                  EventLog* events = nullptr);
  ~MonitorPipeline();

  // Opens the device and starts recording (the event loop must run).
  void start();
  // Stops the capture, writes out what is still in the ring, completes the
  // segment and the summaries.
  void stop();

  const CaptureFeed& feed() const { return feed_; }
  const Recorder& recorder() const { return recorder_; }
  const LiveFeed& live() const { return live_; }

 private:
  CaptureFeed feed_;
  DaySummaries summaries_;
  LiveFeed live_;
  LiveTee tee_;
  Recorder recorder_;
  WriterThread writer_;
  LiveCapture capture_;
  bool stopped_ = false;
};

}  // namespace vorblin::monitor
