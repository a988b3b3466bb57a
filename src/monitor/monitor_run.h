#pragma once
// The running monitor: the capture on the device's side, the writer thread
// on the other, and the ring between them.
//
//   sound library thread --(device layer, streaming)--> CaptureFeed
//     (lock-free ring) --> writer thread: Recorder (FLAC segments,
//     analysis, band levels, timeline, live rows on OUT/LABEL/live.sock)
//
// The device's thread pushes its samples straight into the ring; the main
// thread only watches the device and never waits for the disk. The writer
// thread does all file work, so a slow disk only lets the ring fill.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_supervisor.h"
#include "capture/input_watch.h"
#include "capture/wave_in.h"
#include "monitor/day_summaries.h"
#include "monitor/event_log.h"
#include "monitor/feed.h"
#include "monitor/live_feed.h"
#include "monitor/options.h"
#include "monitor/recorder.h"
#include "monitor/status_file.h"

namespace vorblin::monitor {

using Log = std::function<void(const std::string&)>;

// The wall clock.
std::int64_t SystemNowMs();

// The monitor's capture: the CaptureSupervisor (capture/capture_supervisor.h)
// on a stream, with the monitor's timings, and its outcomes turned into the
// log, the event log and the feed's breaks. The device is opened as a stream
// whose samples go from the device's own thread straight into the feed (no
// event loop, no copy through blocks). The input is watched every
// `watchMs`, and every `steadyWatchMs` while it records without trouble (the
// device's thread wakes the watch at once when its stream fails or is moved,
// so only a silent stall waits for a look): when no sample came for
// `silenceMs`, or the device reports that its stream failed (a named
// microphone unplugged, the server gone), the device is taken as lost: logged once, closed, the feed gets a gap so the
// recording splits there, and it is opened again after `retryFirstMs`, then
// after twice as long each time up to `retryCeilingMs`, until it works. A
// named device is looked up by name at every try, so the monitor returns to
// that same device when it reappears and never records another one in its
// place; on the default input a move by the server to another source is
// logged and splits the recording.
//
// Threads: start(), stop() and the watch run on the thread that made the
// object (its event loop runs the watch timer); the device thread only
// pushes into the feed and sets atomics. The outcome handler runs on the
// owner's thread.
class MonitorCapture : private StreamSink {
 public:
  struct Settings {
    std::uint32_t rate = 44100;
    std::string deviceName;  // empty: the system's default input
    int silenceMs = 2000;
    int retryFirstMs = 250;
    int retryCeilingMs = 5000;
    // The ceiling once a return notice is set (setReturnNotice): the
    // notice wakes the retry when the device comes back, so the schedule is
    // only the backstop for what the notice cannot see, and a try without a
    // sound server (which probes every sound library) is made seldom.
    int retryCeilingNoticedMs = 60000;
    int watchMs = 250;
    int steadyWatchMs = 1000;
    std::uint32_t fragmentMs = 0;  // asked of the device (StreamSink::fragmentMs()); 0: its own choice
    EventLog* events = nullptr;    // gets a row when the device is taken as lost or moved
  };
  using DeviceFactory = CaptureSupervisor::DeviceFactory;
  using OutcomeHandler = std::function<void(const CaptureOutcome&)>;

  MonitorCapture(Settings settings, DeviceFactory factory, CaptureFeed& feed, Log log);
  ~MonitorCapture() override;

  // Called on the owner's thread for every outcome (Opened, OpenFailed,
  // Lost, Back, SamplesLost, Moved), after its log line.
  void setOutcomeHandler(OutcomeHandler handler) { onOutcome_ = std::move(handler); }

  // Opens the device (or schedules the retries when it cannot).
  void start() { supervisor_.start(); }
  // Stops input; every sample delivered before is in the feed when this
  // returns. The device is closed.
  void stop() { supervisor_.stop(); }

  bool isOpen() const { return supervisor_.isOpen(); }
  std::uint64_t samplesCaptured() const { return captured_.load(std::memory_order_relaxed); }
  // Run once when the device layer says its sound library is stuck
  // (WaveInDevice::stuck()) after an open failed: nothing can be recorded
  // in this process any more. The monitor ends then, with a failure, so
  // that its service manager starts it afresh.
  void setGiveUp(std::function<void()> giveUp) { giveUp_ = std::move(giveUp); }
  // Wakes the retry early (CaptureSupervisor::setReturnNotice): a lost
  // device is tried at once when `notice` says it may be back. Set before
  // start().
  void setReturnNotice(std::function<bool()> notice) { supervisor_.setReturnNotice(std::move(notice)); }

  // One look at the input, as the watch timer takes it (for tests).
  void watch() { supervisor_.watch(); }

 private:
  static CaptureSupervisor::Settings supervisorSettings(const Settings& settings);
  std::string deviceText() const;
  void outcome(const CaptureOutcome& outcome);

  // ---- StreamSink: on the device's thread, for the open device only ----
  void samples(WaveInHandle handle, const Sample* data, std::size_t count) override;
  void lost(WaveInHandle handle, std::uint64_t count) override;
  void event(WaveInHandle handle, const StreamEvent& event) override;
  std::uint32_t fragmentMs() const override { return settings_.fragmentMs; }

  Settings settings_;
  CaptureFeed& feed_;
  Log log_;
  OutcomeHandler onOutcome_;
  std::function<void()> giveUp_;
  bool lostOnce_ = false;  // a loss was logged; the next open is a return
  bool missingLogged_ = false;
  std::uint32_t refusedRateLogged_ = 0;  // the server's rate, once its refusal was logged

  // Written by the device's thread, read by the owner's.
  std::atomic<bool> gapPending_{false};  // the next samples follow a break
  std::atomic<std::uint64_t> captured_{0};
  // Last: destroyed (and so stopped) first, while the members its sink
  // calls use still exist.
  CaptureSupervisor supervisor_;
};

// Runs a Recorder on its own thread, fed from the feed. The time of each
// batch is the clock's time less the writer's backlog. `everySecond` (may be
// empty) runs on the writer's thread with the recorder's tick, about once a
// second, so that a check that needs no thread of its own wakes none.
class WriterThread {
 public:
  WriterThread(CaptureFeed& feed, Recorder& recorder, std::uint32_t rate, WallClock clock, Log log,
               std::function<void()> everySecond = {});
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
  WallClock clock_;
  Log log_;
  std::function<void()> everySecond_;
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
  // `events` (may be null) gets the rows of what happens while recording,
  // `status` (may be null) the state of the recording; `everySecond` (may
  // be empty) runs on the writer's thread about once a second.
  MonitorPipeline(const Options& options, MonitorCapture::DeviceFactory factory, WallClock clock, Log log,
                  std::size_t ringCapacity = std::size_t{1} << 22, int silenceMs = 2000, EventLog* events = nullptr,
                  StatusFile* status = nullptr, std::function<void()> everySecond = {});
  ~MonitorPipeline();

  // Opens the device and starts recording (the event loop must run).
  void start();
  // See MonitorCapture::setGiveUp().
  void setGiveUp(std::function<void()> giveUp) { capture_.setGiveUp(std::move(giveUp)); }
  // See MonitorCapture::setReturnNotice().
  void setReturnNotice(std::function<bool()> notice) { capture_.setReturnNotice(std::move(notice)); }
  // Stops the capture, writes out what is still in the ring, completes the
  // segment and the summaries.
  void stop();

  const CaptureFeed& feed() const { return feed_; }
  const Recorder& recorder() const { return recorder_; }
  const LiveFeed& live() const { return live_; }
  // The capture's outcomes (device opened, lost, back with the gap, samples
  // lost, moved), on the thread that runs the event loop; set before start().
  void setCaptureOutcomeHandler(MonitorCapture::OutcomeHandler handler) {
    capture_.setOutcomeHandler(std::move(handler));
  }

 private:
  CaptureFeed feed_;
  DaySummaries summaries_;
  LiveFeed live_;
  LiveTee tee_;
  Recorder recorder_;
  WriterThread writer_;
  MonitorCapture capture_;
  bool stopped_ = false;
};

}  // namespace vorblin::monitor
