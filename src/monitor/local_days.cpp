#include "monitor/local_days.h"

#include <QDateTime>
#include <mutex>

#include "summary/civil_time.h"

namespace vorblin::monitor {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Qt's zone objects share their data between copies; their calls are made
// one at a time.
std::mutex& zoneMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

LocalDays::LocalDays(QTimeZone zone) : zone_(std::move(zone)) {}

std::string LocalDays::zoneName() const {
  std::lock_guard lock(zoneMutex());
  return zone_.id().toStdString();
}

std::int64_t LocalDays::offsetMsAt(std::int64_t utcMs) const {
  std::lock_guard lock(zoneMutex());
  return std::int64_t{zone_.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utcMs, QTimeZone::utc()))} * 1000;
}

std::int64_t LocalDays::dayOf(std::int64_t utcMs) const {
  if (cached_ && utcMs >= start_ && utcMs < end_) return day_;
  const std::int64_t day = FloorDiv(utcMs + offsetMsAt(utcMs), kMsPerDay);
  const std::int64_t start = startOf(day);
  const std::int64_t end = startOf(day + 1);
  // Where the zone's offset changes at midnight the bounds may not hold the
  // moment; such a moment is answered without caching.
  if (utcMs >= start && utcMs < end) {
    day_ = day;
    start_ = start;
    end_ = end;
    cached_ = true;
  }
  return day;
}

std::int64_t LocalDays::startOf(std::int64_t day) const {
  // The first moment whose local date is `day` or later: offsets lie within
  // ±26 h, so it is within a day and a bit of the date's midnight as UTC.
  const std::int64_t midnight = day * kMsPerDay;
  std::int64_t lo = midnight - 27 * 3'600'000, hi = midnight + 27 * 3'600'000;
  const auto localDay = [this](std::int64_t t) { return FloorDiv(t + offsetMsAt(t), kMsPerDay); };
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (localDay(mid) >= day) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

std::string LocalDays::dateText(std::int64_t day) {
  const CivilDate d = CivilFromDays(day);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
  return text;
}

}  // namespace vorblin::monitor
