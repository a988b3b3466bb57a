#pragma once
// The transform, the magnitudes and the spectrogram level written directly in
// x87 long double, exactly as their rounding points are stated: on x86-64 an
// independent reference for the portable arithmetic (tests) and the speed it
// is compared with (benchmarks). Elsewhere VORBLIN_HAVE_X87 is 0.

#include <cfloat>

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
#define VORBLIN_HAVE_X87 1

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace vorblin::x87 {

using ext = long double;
constexpr ext kPi = 3.14159265358979323846264338327950288L;

inline float store(ext v) { return static_cast<float>(v); }

// The transform exactly as its rounding points are stated, in long double.
inline void x87Transform(float* Re, float* Im, std::int32_t n) {
  const auto M = static_cast<std::int32_t>(std::llrint(std::log2(static_cast<ext>(n))));
  std::int32_t L = 2 * n;
  for (std::int32_t stage = 0; stage < M; ++stage) {
    L /= 2;
    const std::int32_t H = L / 2;
    float ur = 1.0f, ui = 0.0f;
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
      const float u0 = ur;
      ur = store(static_cast<ext>(u0) * c - static_cast<ext>(ui) * s);
      ui = store(static_cast<ext>(ui) * c + static_cast<ext>(u0) * s);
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

inline float x87Magnitude(float re, float im) {
  const ext r = re, i = im;
  return store(std::sqrt(r * r + i * i));
}

inline int x87Level(float m, float s) {
  const ext v = std::log10(static_cast<ext>(m) * static_cast<ext>(s) + 0.001L) * static_cast<ext>(94.4904022f);
  return static_cast<int>(std::clamp<long long>(std::llrint(v), 0, 255));
}

}  // namespace vorblin::x87

#else
#define VORBLIN_HAVE_X87 0
#endif
