/*
 * Converts between dates and day counts and turns block numbers into time offsets, with floor
 * division so that negative inputs round down as positive ones do.
 */
#include "summary/civil_time.h"

#include "core/block.h"

namespace vorblin {

// Howard Hinnant's days_from_civil / civil_from_days: eras of 400 years,
// years counted from March so that the leap day comes last.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yoe = year - era * 400;
  // Days before the month, counted from March: 0 for March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t doe = days - era * 146097;
  // The corrections discount leap days, so doe 1460, a 29 February, gives 1459 / 365 = 3, not 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilDate d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = yoe + era * 400 + (d.month <= 2);
  return d;
}

bool ValidDate(std::int64_t year, int month, int day) {
  // The month must be checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap);
}

std::int64_t BlockOffsetMicros(std::int64_t index, std::uint32_t sampleRate) {
  // Whole seconds and the rest apart, so that nothing overflows.
  const std::int64_t samples = index * kBlockSamples;
  const std::int64_t whole = FloorDiv(samples, sampleRate);
  const std::int64_t rest = samples - whole * sampleRate;  // 0 .. rate - 1
  // Since rest is never negative, truncation rounds down: block -1 at 48000 Hz gives -1000000 +
  // 989333 = -10667.
  return whole * 1'000'000 + rest * 1'000'000 / sampleRate;
}

}  // namespace vorblin
