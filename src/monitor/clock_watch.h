#pragma once
// Notices when the wall clock is set: the difference between the wall clock
// and a steady clock changes at once by the size of the step, where a clock
// that is only slewed (NTP's small corrections) changes it slowly.

#include <cstdint>
#include <functional>
#include <optional>

namespace vorblin::monitor {

class ClockWatch {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds

  // A step counts when the difference moves by more than `thresholdMs`
  // between two checks.
  ClockWatch(Clock wall, Clock steady, std::int64_t thresholdMs = 1000)
      : wall_(std::move(wall)), steady_(std::move(steady)), threshold_(thresholdMs), offset_(wall_() - steady_()) {}

  // The step since the last check in milliseconds (positive: the clock was
  // set forward), or nothing.
  std::optional<std::int64_t> check() {
    const std::int64_t offset = wall_() - steady_();
    const std::int64_t step = offset - offset_;
    offset_ = offset;
    if (step > threshold_ || step < -threshold_) return step;
    return std::nullopt;
  }

 private:
  Clock wall_, steady_;
  std::int64_t threshold_;
  std::int64_t offset_;
};

}  // namespace vorblin::monitor
