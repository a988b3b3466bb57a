#pragma once
// The values that several programs' command lines take, parsed and checked
// in one place so that every program accepts the same texts and states the
// same limits: durations, seconds, sensitivity, sampling rates (time zones:
// values/time_zone.h).

#include <cstdint>
#include <optional>
#include <string>

namespace vorblin {

// Sampling rates the programs record or convert to: 1000 to 384000 Hz.
inline constexpr std::uint32_t kLowestRate = 1000;
inline constexpr std::uint32_t kHighestRate = 384000;

// A decimal integer rate from kLowestRate to kHighestRate; nothing otherwise.
std::optional<std::uint32_t> ParseRate(const std::string& text);

// The spectrogram's sensitivity, a decimal number from 0.1 to 20.0 as the
// text says it (20.0000001 is above the limit even though it is the float
// 20.0f), as the nearest float; nothing otherwise.
inline constexpr double kLeastSensitivity = 0.1, kMostSensitivity = 20.0;
std::optional<float> ParseSensitivity(const std::string& text);

// "10min", "2s", "1h", "90" (seconds), "1.5s", "250ms", "2sec": milliseconds
// (to the nearest), or nothing for anything else, below 1 ms or above
// `maxMs` (a week unless told).
inline constexpr std::int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
std::optional<std::int64_t> ParseDuration(const std::string& text, std::int64_t maxMs = kWeekMs);

// A plain decimal number of seconds above 0 and at most `maxSeconds`
// ("1", "0.5", "60", "1e1"); nothing otherwise.
std::optional<double> ParseSeconds(const std::string& text, double maxSeconds);

}  // namespace vorblin
