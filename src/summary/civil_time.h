#pragma once
// Calendar arithmetic on the proleptic Gregorian calendar, in whole integers
// (no time-zone database, no global state, so it is safe on any thread).

#include <cstdint>

namespace vorblin {

// Floor division and the matching remainder (b > 0).
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Days since 1970-01-01 of a date, and back.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
CivilDate CivilFromDays(std::int64_t days);

// Whether the date exists (month 1..12, day within the month).
bool ValidDate(std::int64_t year, int month, int day);

// Microseconds from the start of a recording to the start of its block
// `index` (512 samples each) at `sampleRate`, rounded down.
std::int64_t BlockOffsetMicros(std::int64_t index, std::uint32_t sampleRate);

}  // namespace vorblin
