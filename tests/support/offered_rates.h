#pragma once
// The nine sampling rates of the rate box, each with its refresh interval (the
// time of 1024 samples in milliseconds, ties to even) and the spectrogram
// columns of its 250 Hz grid lines that fall inside the 259 columns, worked
// out with exact fractions (none lies on a half). Shared by the unit tests of
// the computations and the window tests that see them on screen.

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vorblin::test_support {

struct OfferedRate {
  std::uint32_t rate;
  std::uint32_t timerInterval;
  std::vector<int> gridColumns;
};

inline const std::vector<OfferedRate>& offeredRates() {
  static const std::vector<OfferedRate> rates = {
      {48000, 21, {0,   11,  21,  32,  43,  53,  64,  75,  85,  96,  107, 117, 128,
                   139, 149, 160, 171, 181, 192, 203, 213, 224, 235, 245, 256}},
      {44100, 23, {0,   12,  23,  35,  46,  58,  70,  81,  93,  104, 116, 128,
                   139, 151, 163, 174, 186, 197, 209, 221, 232, 244, 255}},
      {32075, 32, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 223, 239, 255}},
      {32000, 32, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256}},
      {22050, 46, {0, 23, 46, 70, 93, 116, 139, 163, 186, 209, 232, 255}},
      {16000, 64, {0, 32, 64, 96, 128, 160, 192, 224, 256}},
      {11025, 93, {0, 46, 93, 139, 186, 232}},
      {8000, 128, {0, 64, 128, 192, 256}},
      {6000, 171, {0, 85, 171, 256}},
  };
  return rates;
}

// The offered rate `rate` (which must be one of them).
inline const OfferedRate& offeredRate(std::uint32_t rate) {
  for (const OfferedRate& r : offeredRates())
    if (r.rate == rate) return r;
  throw std::invalid_argument("not an offered rate");
}

// Refresh intervals of typed rates at the edges: exact halves round to even,
// and from 2048000 on the interval is 0 (no ticks).
struct RateInterval {
  std::uint32_t rate;
  std::uint32_t interval;
};
inline const std::vector<RateInterval>& intervalEdgeCases() {
  static const std::vector<RateInterval> cases = {
      {16384, 62}, {81920, 12}, {409600, 2}, {2047999, 1}, {2048000, 0}, {2048001, 0},
  };
  return cases;
}

}  // namespace vorblin::test_support
