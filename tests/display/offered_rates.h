#pragma once
// The nine sampling rates of the rate box with the spectrogram columns of
// their 250 Hz grid lines that fall inside the 259 columns, worked out with
// exact fractions (none lies on a half).

#include <cstdint>
#include <vector>

namespace vorblin::testing {

struct OfferedRate {
  std::uint32_t rate;
  std::vector<int> gridColumns;
};

inline const std::vector<OfferedRate>& offeredRates() {
  static const std::vector<OfferedRate> rates = {
      {48000, {0, 11, 21, 32, 43, 53, 64, 75, 85, 96, 107, 117, 128, 139, 149, 160, 171, 181, 192, 203, 213, 224, 235, 245, 256}},
      {44100, {0, 12, 23, 35, 46, 58, 70, 81, 93, 104, 116, 128, 139, 151, 163, 174, 186, 197, 209, 221, 232, 244, 255}},
      {32075, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 223, 239, 255}},
      {32000, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256}},
      {22050, {0, 23, 46, 70, 93, 116, 139, 163, 186, 209, 232, 255}},
      {16000, {0, 32, 64, 96, 128, 160, 192, 224, 256}},
      {11025, {0, 46, 93, 139, 186, 232}},
      {8000, {0, 64, 128, 192, 256}},
      {6000, {0, 85, 171, 256}},
  };
  return rates;
}

}  // namespace vorblin::testing
