#pragma once
// The capture supervisors' shared policy: when an input counts as stalled,
// and when to try a lost or unopened device again. The window's capture and
// the monitor's both watch their input with it; each gives its own timings
// (the window: stalled after 1 s, a reconnection every 2 s; the monitor: lost
// after 2 s, tried again after 0.25 s, then after twice as long each time up
// to a ceiling). Pure bookkeeping on a steady clock the caller passes in, so
// it is tested without waiting.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorblin {

// When input stops: after more than `stallTime` without input.
class InputWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InputWatch(std::chrono::milliseconds stallTime) : stallTime_(stallTime) {}

  void setStallTime(std::chrono::milliseconds stallTime) { stallTime_ = stallTime; }
  std::chrono::milliseconds stallTime() const { return stallTime_; }

  // Input started, or some came: the stall time counts from `now`.
  void input(Clock::time_point now) { last_ = now; }
  Clock::time_point lastInput() const { return last_; }
  bool stalled(Clock::time_point now) const { return now - last_ > stallTime_; }

 private:
  std::chrono::milliseconds stallTime_;
  Clock::time_point last_{};
};

// Tries again after `first`, then after twice the last wait each time, never
// longer than `ceiling` (first == ceiling: a fixed interval).
class RetrySchedule {
 public:
  using Clock = std::chrono::steady_clock;

  RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds ceiling)
      : first_(first), ceiling_(std::max(first, ceiling)), wait_(first) {}

  // The device was lost or could not be opened at `now`: the first try is
  // `first` later.
  void begin(Clock::time_point now) {
    wait_ = first_;
    next_ = now + wait_;
  }
  bool due(Clock::time_point now) const { return now >= next_; }
  // A try at `now` failed: the next one waits twice as long (up to the ceiling).
  void failed(Clock::time_point now) {
    wait_ = std::min(ceiling_, wait_ * 2);
    next_ = now + wait_;
  }
  // Word that the device may be back: the next try is at `now`, and the
  // waits after it start again from `first`.
  void wake(Clock::time_point now) {
    wait_ = first_;
    next_ = now;
  }
  std::chrono::milliseconds first() const { return first_; }
  std::chrono::milliseconds ceiling() const { return ceiling_; }
  std::chrono::milliseconds wait() const { return wait_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds ceiling_;
  std::chrono::milliseconds wait_;
  Clock::time_point next_{};
};

// What a capture supervisor reports; the window turns the failures of its
// open into its boxes, the monitor turns every outcome into log lines (and
// event-log rows).
struct CaptureOutcome {
  enum class Kind {
    Opened,       // recording started; `device` names it
    OpenFailed,   // the first open failed; tried again on the schedule
    Lost,         // input stopped (`reason`); the recording splits here
    Back,         // input came back after a loss; `samples` is the gap
    SamplesLost,  // `samples` were dropped (a buffer overflowed); the recording splits here
    Moved,        // the server moved the default input to `device`; the recording splits here
    // The steps of an open that failed, reported by the window's first open
    // (its boxes) and by the monitor's tries (its log):
    NoDevice,       // no recording device at all
    FormatRefused,  // the device refuses the format
    PrepareFailed,  // a block's header could not be prepared
    Missing,        // no device of the name asked for now; `devices` are those there are
    RateRefused,    // the device records at `rate` only
    Stuck,          // the sound library has stopped answering: nothing more can be recorded here
  };
  Kind kind = Kind::Opened;
  // The device's name: the one recorded from (Opened, Back), the new one
  // (Moved), or the one asked for (an empty name is the default input).
  std::string device;
  // Back: the samples that the device would have delivered between the last
  // one before the loss and the first one after it, from the steady clock;
  // SamplesLost: the count dropped.
  std::uint64_t samples = 0;
  std::string reason;                // Lost, OpenFailed: why, in words for a log
  std::vector<std::string> devices;  // Missing: the devices there are
  std::uint32_t rate = 0;            // RateRefused: the only rate
};

}  // namespace vorblin
