#include "platform/timer.h"

#include <climits>

namespace vorblin {

Timer::Timer(std::uint32_t intervalMs, QObject* parent) : timer_(parent), interval_(intervalMs) {
  // Precise timing: the coarse default lets a 23 ms period drift by 5 %.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setSingleShot(false);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (handler_) handler_();
  });
  apply();
}

void Timer::setOnTimer(std::function<void()> handler) { handler_ = std::move(handler); }

void Timer::setInterval(std::uint32_t intervalMs) {
  if (intervalMs == interval_) return;
  interval_ = intervalMs;
  apply();
}

void Timer::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  apply();
}

bool Timer::ticking() const { return timer_.isActive(); }

void Timer::apply() {
  if (!enabled_ || interval_ == 0) {
    timer_.stop();
    return;
  }
  // QTimer takes an int; intervals beyond it (about 24 days) are clamped.
  const int ms = interval_ > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(interval_);
  timer_.start(ms);  // (re)starts the period
}

}  // namespace vorblin
