#pragma once
// The transform as one scalar loop nest, for the tests of its faster forms:
// stage by stage, every butterfly with MulSubToFloat and MulAddToFloat and
// the twiddles of the rotation recurrence, then the swapping walk of the
// bit reversal.
#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/extended.h"
#include "analysis/fft.h"

namespace vorblin::test_support {

// The twiddle of offset j at half-span 2^log2H: the rotation recurrence
// from (1, 0), one step per offset.
inline std::vector<std::pair<float, float>> referenceTwiddles(int log2H) {
  const StageAngle& angle = StageAngleFor(log2H);
  std::vector<std::pair<float, float>> t;
  float ur = 1.0f, ui = 0.0f;
  for (std::int32_t j = 0; j < (std::int32_t{1} << log2H); ++j) {
    t.emplace_back(ur, ui);
    const float u0 = ur;
    ur = MulSubToFloat(u0, angle.c, ui, angle.s);
    ui = MulAddToFloat(ui, angle.c, u0, angle.s);
  }
  return t;
}

inline void referenceTransform(float* Re, float* Im, std::int32_t n) {
  int M = 0;
  while ((std::int32_t{1} << M) < n) ++M;
  for (int stage = 0; stage < M; ++stage) {
    const std::int32_t H = n >> (stage + 1);
    const auto twiddles = referenceTwiddles(M - 1 - stage);
    for (std::int32_t g = 0; g < n; g += 2 * H) {
      for (std::int32_t j = 0; j < H; ++j) {
        const std::int32_t i = g + j, k = i + H;
        const auto [ur, ui] = twiddles[j];
        const float t1 = Re[i] + Re[k], t2 = Im[i] + Im[k];
        const float d1 = Re[i] - Re[k], d2 = Im[i] - Im[k];
        Re[k] = MulSubToFloat(d1, ur, d2, ui);
        Im[k] = MulAddToFloat(d1, ui, d2, ur);
        Re[i] = t1;
        Im[i] = t2;
      }
    }
  }
  std::int32_t j = 0;
  for (std::int32_t i = 0; i <= n - 2; ++i) {
    if (i < j) {
      std::swap(Re[i], Re[j]);
      std::swap(Im[i], Im[j]);
    }
    std::int32_t k = n / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
}

}  // namespace vorblin::test_support
