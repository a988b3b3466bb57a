#pragma once
// The refresh timer: a thin layer over QTimer with the semantics the window
// relies on.
//
// - It is enabled from creation.
// - An interval of 0 gives no events at all (a QTimer with interval 0 would
//   fire at every pass of the event loop instead).
// - Setting the interval to the value it already has changes nothing, in
//   particular it does not restart the running period; a different value
//   restarts the period.
// - Enabling a timer that is already enabled does not restart its period.
//
// Events are delivered by whichever event loop runs on the timer's thread,
// also the nested loops of modal dialogs.

#include <QTimer>
#include <cstdint>
#include <functional>

namespace vorblin {

class Timer {
 public:
  explicit Timer(std::uint32_t intervalMs = 50, QObject* parent = nullptr);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The handler run at every event.
  void setOnTimer(std::function<void()> handler);

  std::uint32_t interval() const { return interval_; }
  void setInterval(std::uint32_t intervalMs);

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);

  // True when events are being generated: enabled with a positive interval.
  bool ticking() const;
  // Milliseconds left of the running period; -1 when not ticking.
  int remainingTime() const { return timer_.remainingTime(); }

 private:
  // Starts a new period, or stops the events when disabled or at interval 0.
  void apply();

  QTimer timer_;
  std::function<void()> handler_;
  std::uint32_t interval_;
  bool enabled_ = true;
};

}  // namespace vorblin
