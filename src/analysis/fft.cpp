#include "analysis/fft.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "platform/extended.h"

namespace vorblin {
namespace {

using ext = long double;

// π to the full extended precision.
constexpr ext kPi = 3.14159265358979323846264338327950288L;

// Rounds an extended value to single precision (to nearest, ties to even).
inline float store(ext v) { return static_cast<float>(v); }

}  // namespace

void ComputeFFT(float* Re, float* Im, std::uint16_t N) {
  if (!IsTransformLength(N))
    throw std::invalid_argument("ComputeFFT: the length must be a power of two from 1 to 32768");

  const std::int32_t n = N;
  const auto M = static_cast<std::int32_t>(std::llrint(std::log2(static_cast<ext>(n))));

  std::int32_t L = 2 * n;
  for (std::int32_t stage = 0; stage < M; ++stage) {
    L /= 2;
    const std::int32_t H = L / 2;

    float ur = 1.0f;
    float ui = 0.0f;
    const float a = store(kPi / static_cast<ext>(H));
    const float c = store(std::cos(static_cast<ext>(a)));
    const float s = store(-std::sin(static_cast<ext>(a)));

    for (std::int32_t j = 1; j <= H; ++j) {
      for (std::int32_t i = j - 1; i < n; i += L) {
        const std::int32_t k = i + H;
        const float t1 = store(static_cast<ext>(Re[i]) + static_cast<ext>(Re[k]));
        const float t2 = store(static_cast<ext>(Im[i]) + static_cast<ext>(Im[k]));
        const float d1 = store(static_cast<ext>(Re[i]) - static_cast<ext>(Re[k]));
        const float d2 = store(static_cast<ext>(Im[i]) - static_cast<ext>(Im[k]));
        Re[k] = store(static_cast<ext>(d1) * ur - static_cast<ext>(d2) * ui);
        Im[k] = store(static_cast<ext>(d1) * ui + static_cast<ext>(d2) * ur);
        Re[i] = t1;
        Im[i] = t2;
      }
      // Rotate the twiddle by e^(-ia); this also runs after the last group.
      const float u0 = ur;
      ur = store(static_cast<ext>(u0) * c - static_cast<ext>(ui) * s);
      ui = store(static_cast<ext>(ui) * c + static_cast<ext>(u0) * s);
    }
  }

  if (n < 2) return;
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

void FillArray(float* A, std::int32_t Count, float Value) {
  for (std::int32_t i = 0; i < Count; ++i) A[i] = Value;
}

}  // namespace vorblin
