#pragma once
// The capture supervisor of the window and of the monitor: opens the
// recording device, watches for an input that stops, reconnects or reopens
// it, and tries a device that could not be opened again, on the timings the
// program gives (input_watch.h holds the stall and retry policy). It reports
// what happens as CaptureOutcomes; the window turns the failures of its
// first open into its boxes, the monitor every outcome into its log, event
// log and status file.
//
// Two deliveries:
// - blocks (the window): the device hands queued blocks back as notices to
//   a WaveInNoticeReceiver on the owner's thread; the supervisor prepares
//   the caller's headers at every open and queues the first `queuedBlocks`
//   of them at every start, and the caller queues the others as blocks come
//   back. A stalled input is asked to reconnect in the background, keeping
//   its handle.
// - a stream (the monitor): a fresh device from the factory at every open,
//   a named device looked up by its name each time, and the samples going
//   from the device's own thread straight to the caller's StreamSink (no
//   event loop). A stalled or failed input is closed, reported as lost and
//   reopened on the retry schedule; Back reports the gap once samples come
//   again.
//
// Threads: everything but the StreamSink calls runs on the thread that made
// the supervisor (its event loop runs the watch timer); the device's thread
// only calls the caller's sink and sets atomics.

#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/input_watch.h"
#include "capture/wave_in.h"

class QSocketNotifier;

namespace vorblin {

// Mono 16-bit PCM at `sampleRate`: the only format the programs record.
PcmWaveFormat MonoPcm16(std::uint32_t sampleRate);

class CaptureSupervisor : private StreamSink {
 public:
  using Clock = std::chrono::steady_clock;
  using OutcomeHandler = std::function<void(const CaptureOutcome&)>;
  using DeviceFactory = std::function<std::unique_ptr<WaveInDevice>()>;

  // What a stalled input gets: a reconnection in the background (the handle
  // stays), or a close, a Lost outcome and a reopen on the retry schedule.
  enum class WhenStalled { Reconnect, Reopen };

  struct Settings {
    std::uint32_t rate = 44100;
    std::string deviceName;  // a stream's device; empty: the default input
    // Stalled after more than this without input (never less than two
    // blocks' time at the rate).
    std::chrono::milliseconds stallTime{1000};
    // How often the watch looks at the input.
    std::chrono::milliseconds watchInterval{2000};
    // A stream: how often it looks while the stream records without trouble
    // (0: watchInterval). The device's thread wakes the watch at once when
    // the stream fails or is moved and when the first samples of an open
    // come, so only a stall is noticed later: after stallTime and up to this
    // much more.
    std::chrono::milliseconds steadyWatchInterval{0};
    // When a device that is not open is tried again (RetrySchedule); 0 and 0:
    // at every look of the watch.
    std::chrono::milliseconds retryFirst{0};
    std::chrono::milliseconds retryCeiling{0};
    // The ceiling once a return notice is set (setReturnNotice): the notice
    // wakes the retry when the device comes back, so the schedule is only
    // the backstop for what the notice cannot see. 0: retryCeiling.
    std::chrono::milliseconds retryCeilingNoticed{0};
    WhenStalled whenStalled = WhenStalled::Reconnect;
    // Blocks: how many of the headers are queued at each start.
    std::size_t queuedBlocks = 1;
  };

  // Blocks from `device` (which must outlive the supervisor) to `receiver`.
  CaptureSupervisor(Settings settings, WaveInDevice& device, WaveInNoticeReceiver& receiver);
  // A stream from a device that `factory` makes afresh at every open to
  // `sink` (called on the device's thread).
  CaptureSupervisor(Settings settings, DeviceFactory factory, StreamSink& sink);
  ~CaptureSupervisor() override;
  CaptureSupervisor(const CaptureSupervisor&) = delete;
  CaptureSupervisor& operator=(const CaptureSupervisor&) = delete;

  // Run for every outcome, on the owner's thread; it may call halt().
  void setOutcomeHandler(OutcomeHandler handler) { onOutcome_ = std::move(handler); }
  // Blocks: run at every start, before the first block is queued.
  void setBeforeStart(std::function<void()> hook) { beforeStart_ = std::move(hook); }
  // A stream: wakes the retry early. While no device is open, each look of
  // the watch asks `notice` (it may be answered from any thread, e.g.
  // PulseReturnWatch::takeNotice) and tries at once when it says the device
  // may be back; the schedule's ceiling becomes retryCeilingNoticed. Set
  // before start().
  void setReturnNotice(std::function<bool()> notice);
  // The longest wait between two tries now.
  std::chrono::milliseconds retryCeiling() const { return retry_.ceiling(); }
  bool hasReturnNotice() const { return static_cast<bool>(returnNotice_); }
  // The time source, for tests.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // ---- Blocks ----
  // The rate of the next open (the stall time follows it).
  void setRate(std::uint32_t rate);
  // Opens device 0 and prepares `headers`. `reportSteps`: every step is taken
  // whatever the one before gave, and each failing step is reported at once
  // (NoDevice, FormatRefused, OpenFailed, PrepareFailed per header); a failed
  // open leaves the "no device" handle, on which every later call fails
  // harmlessly. Quiet: stops at the first failure, with nothing open. Starts
  // nothing. True when the device is open.
  bool openBlocks(std::vector<WaveHeader*> headers, bool reportSteps);
  // Starts recording: the watch runs from now, the first queuedBlocks
  // headers are queued and input starts (on the "no device" handle too).
  void startBlocks();
  // Queues `header` and starts input (no effect while it runs).
  void queueBlock(WaveHeader* header);
  // A block came back with a notice: true (and input counted) when it is one
  // of the device open now.
  bool blockArrived(WaveInHandle handle);
  // Stops input, unprepares the headers, closes the device, whatever the
  // calls return; the watch stops.
  void closeBlocks();
  // The user's retry: a stalled device reconnects at once, a device that is
  // not open is opened again quietly. True when recording afterwards.
  bool retryNow();

  // ---- A stream ----
  // Opens the device (Opened, or OpenFailed and the retries) and starts the
  // watch.
  void start();
  // Stops input and the watch: every sample delivered before is with the
  // sink when this returns. The device is closed.
  void stop();

  // ---- Both ----
  // One look at the input, as the watch timer takes it.
  void watch();
  // Stops watching (after a Stuck outcome: nothing more can be recorded in
  // this process); the device stays as it is until stop().
  void halt();
  // While recording on an open device: no input for more than the stall time.
  bool stalled() const;
  bool isOpen() const { return !handle_.isNone(); }
  // Between a start and the close or stop (or halt): the watch acts.
  bool supervising() const { return active_; }
  WaveInHandle handle() const { return handle_; }
  // The device's operations while one exists (always for blocks).
  WaveInDevice* device() const { return device_; }
  // A stream's device: the name of the one open now, and the sound system's
  // name of its default input as last looked up (or moved to).
  const std::string& openedName() const { return openedName_; }
  const std::string& defaultName() const { return defaultName_; }
  std::chrono::milliseconds stallTime() const { return input_.stallTime(); }

 private:
  void report(CaptureOutcome outcome);
  bool openStream(std::string& why);
  void closeStream();
  bool reopen(std::string& why);
  void lose(const std::string& reason);
  void watchStream(Clock::time_point now);
  // A stream: the watch's interval for what it watches now.
  void paceWatch();
  // The device's thread: a look at the next turn of the owner's event loop.
  void wakeWatch();
  bool stopped() const { return !active_; }

  // ---- StreamSink: on the device's thread ----
  void samples(WaveInHandle handle, const Sample* data, std::size_t count) override;
  void lost(WaveInHandle handle, std::uint64_t count) override;
  void event(WaveInHandle handle, const StreamEvent& event) override;
  // The caller's sink says how much sound a delivery should carry.
  std::uint32_t fragmentMs() const override { return sink_ != nullptr ? sink_->fragmentMs() : 0; }
  // A named device stays that device, whatever becomes the server's default.
  std::string namedSource() const override { return settings_.deviceName; }

  Settings settings_;
  const bool stream_;
  WaveInDevice* device_ = nullptr;
  DeviceFactory factory_;
  std::unique_ptr<WaveInDevice> owned_;  // a stream's device
  WaveInNoticeReceiver* receiver_ = nullptr;
  StreamSink* sink_ = nullptr;
  OutcomeHandler onOutcome_;
  std::function<void()> beforeStart_;
  std::function<bool()> returnNotice_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  WaveInHandle handle_;
  std::vector<WaveHeader*> headers_;
  bool active_ = false;  // recording or trying to: the watch acts
  QTimer watchdog_;
  // A stream with a steady interval: the device's thread wakes the watch here.
  int wakeFd_ = -1;
  std::unique_ptr<QSocketNotifier> wakeNotifier_;
  InputWatch input_;
  RetrySchedule retry_;

  std::string openedName_;
  std::string defaultName_;
  bool openStuck_ = false;      // the last failed open found the sound library stuck
  bool lostOnce_ = false;       // lost once: every later open is a return
  bool backPending_ = false;    // reopened after a loss; Back at the first samples
  Clock::time_point lossAt_{};  // the end of the last sample before the loss

  // A stream's: written by the device's thread, read by the owner's.
  std::atomic<std::uint64_t> current_{0};       // the handle whose samples count
  std::atomic<bool> failed_{false};             // the device said its stream failed
  std::atomic<bool> movedAway_{false};          // ... because the server moved a named device's stream
  std::atomic<std::uint64_t> lostSamples_{0};   // dropped by the device, not yet reported
  std::atomic<std::int64_t> lastSampleNs_{0};   // steady clock, at the last samples
  std::atomic<std::int64_t> firstSampleNs_{0};  // steady clock, at the first samples since the open
  std::mutex movedMutex_;
  std::vector<std::string> moved_;  // moves not yet reported (guarded by movedMutex_)
};

}  // namespace vorblin
