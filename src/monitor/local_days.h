#pragma once
// The monitor's days: local calendar days in one time zone (--tz), from the
// first moment of a date to the first moment of the next, so a day of 23 or
// 25 hours at a clock change is one whole day. Day numbers count local dates
// from 1970-01-01 (the date's number, whatever its UTC offset).
//
// Not thread-safe as an object (it keeps the current day's bounds): each
// thread uses its own copy. The copies share the zone, whose calls are
// serialised inside.

#include <QTimeZone>
#include <cstdint>
#include <string>

namespace vorblin::monitor {

class LocalDays {
 public:
  explicit LocalDays(QTimeZone zone = QTimeZone::utc());

  // The local day of the moment utcMs.
  std::int64_t dayOf(std::int64_t utcMs) const;
  // The first moment (UTC ms) of local day `day`.
  std::int64_t startOf(std::int64_t day) const;
  // "2026-03-29" for a day number.
  static std::string dateText(std::int64_t day);
  std::string dateAt(std::int64_t utcMs) const { return dateText(dayOf(utcMs)); }

  const QTimeZone& zone() const { return zone_; }
  // The zone's IANA name ("Europe/Prague", "UTC").
  std::string zoneName() const;

 private:
  std::int64_t offsetMsAt(std::int64_t utcMs) const;

  QTimeZone zone_;
  // The bounds of the day last asked for: [start_, end_) is day_.
  mutable std::int64_t day_ = 0, start_ = 0, end_ = 0;
  mutable bool cached_ = false;
};

}  // namespace vorblin::monitor
