#pragma once
// Four-lane forms of the hot steps of extended.h, for the transform and the
// block analysis: the same double computation in every lane, the same test
// for the rare values the double result cannot decide, and for any group of
// four that holds such a value the scalar step of extended.h in every lane.
// The results are therefore the scalar results, bit for bit.
//
// Written with the compiler's generic vector types in 16-byte vectors (four
// floats, two doubles), which both the SSE2 baseline of x86-64 and NEON on
// aarch64 hold in one register. Vector arithmetic obeys the same rounding
// and -ffp-contract=off as scalar code: a product and a sum stay two
// roundings. The checks work on 32-bit words: SSE2 has no 64-bit integer
// compare. TwiddleProductToFloat is the complex product by the transform's
// own twiddles, with a cheaper test that those twiddles allow. Eight-lane
// forms for AVX2 follow at the end.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "analysis/extended.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#if !defined(__GNUC__)
#error "extended_lanes.h needs the GCC/Clang vector extensions"
#endif

namespace vorblin::lanes {

typedef float F4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
typedef std::int64_t I2 __attribute__((vector_size(16)));
typedef std::int32_t S4 __attribute__((vector_size(16)));

inline F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

// Picks lanes of (a, b) by index, 0..3 from a and 4..7 from b.
template <int i0, int i1, int i2, int i3>
inline F4 shuffle(F4 a, F4 b) {
  return __builtin_shufflevector(a, b, i0, i1, i2, i3);
}

// Lanes 0, 1 and lanes 2, 3 as doubles (exact).
inline D2 widenLow(F4 v) {
#if defined(__SSE2__)
  return _mm_cvtps_pd(v);
#elif defined(__aarch64__)
  return vcvt_f64_f32(vget_low_f32(v));
#else
  return D2{v[0], v[1]};
#endif
}
inline D2 widenHigh(F4 v) {
#if defined(__SSE2__)
  return _mm_cvtps_pd(_mm_movehl_ps(v, v));
#elif defined(__aarch64__)
  return vcvt_high_f64_f32(v);
#else
  return D2{v[2], v[3]};
#endif
}
// Both halves rounded to float (to nearest, ties to even), as a scalar cast.
inline F4 narrow(D2 low, D2 high) {
#if defined(__SSE2__)
  return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
#elif defined(__aarch64__)
  return vcvt_high_f32_f64(vcvt_f32_f64(low), high);
#else
  return F4{static_cast<float>(low[0]), static_cast<float>(low[1]), static_cast<float>(high[0]),
            static_cast<float>(high[1])};
#endif
}

// Not zero when any of the 32-bit lanes of m is.
inline bool anyLane(S4 m) {
#if defined(__SSE2__)
  return _mm_movemask_ps((__m128)m) != 0;
#elif defined(__aarch64__)
  return vmaxvq_u32((uint32x4_t)m) != 0;
#else
  const I2 w = (I2)m;
  return (w[0] | w[1]) != 0;
#endif
}

// Four doubles given as two pairs, split into their 32-bit words: `low`
// holds the bits below a float's last place, `high` sign and exponent.
struct Words {
  S4 low, high;
};
inline Words wordsOf(D2 a, D2 b) {
  const S4 x = (S4)a, y = (S4)b;
  return {__builtin_shufflevector(x, y, 0, 2, 4, 6), __builtin_shufflevector(x, y, 1, 3, 5, 7)};
}

// All ones where the double lies outside the normal floats (biased exponents
// 1023 - 126 .. 1023 + 127) and is not zero (NaN and infinity included).
inline S4 outsideNormalFloatsNonZero(Words w) {
  typedef std::uint32_t U4 __attribute__((vector_size(16)));
  // The high word without the sign: exponent and top of the significand.
  const S4 magnitude = w.high & INT32_MAX;
  // Magnitudes from 2^-126 up to 2^128 exclusive moved to the bottom of the
  // signed range, so that one signed compare finds the rest.
  const S4 offset = (S4)((U4)magnitude + (0x80000000u - (std::uint32_t{1023 - 126} << 20)));
  const S4 outside = offset > (INT32_MIN + (254 << 20) - 1);
  const S4 zero = (magnitude | w.low) == 0;
  return outside & ~zero;
}

// Not zero in the lanes where detail::needsExactRounding holds: the double
// is a tie between two floats (its 29 bits below a float's last place are 1
// and 28 zeros), or lies outside the normal floats and is not zero.
inline S4 needsExactRounding(Words w) { return ((w.low & 0x1FFFFFFF) == 0x10000000) | outsideNormalFloatsNonZero(w); }

// Not zero in the lanes of a root where HypotToFloat leaves the fast path:
// the root is not zero and lies within 4 units of its last place of a float
// tie, or outside the normal floats (where detail::distanceToFloatTie gives 0).
inline S4 nearFloatTie(Words w) {
  // The 29 bits below a float's last place, less (tie - 4): 0..8 is "within 4".
  const S4 offset = (w.low & 0x1FFFFFFF) - (0x10000000 - 4);
  const S4 zero = ((w.high & INT32_MAX) | w.low) == 0;
  return (((offset > -1) & (offset < 9)) & ~zero) | outsideNormalFloatsNonZero(w);
}

// Four twiddles (ur, ui) as doubles, widened once ahead of the butterflies
// that use them.
struct Twiddle4 {
  D2 ur0, ur1, ui0, ui1;
};
inline Twiddle4 widenTwiddles(F4 ur, F4 ui) { return {widenLow(ur), widenHigh(ur), widenLow(ui), widenHigh(ui)}; }

// The scalar steps for a group of four that holds a value the double
// computation cannot decide; out of line, so that the common path keeps its
// values in registers. The twiddles narrow back to their floats exactly.
VORBLIN_COLD inline void exactComplexMul(F4 d1, F4 d2, Twiddle4 w, F4& re, F4& im) {
  const F4 ur = narrow(w.ur0, w.ur1), ui = narrow(w.ui0, w.ui1);
  for (int l = 0; l < 4; ++l) {
    re[l] = MulSubToFloat(d1[l], ur[l], d2[l], ui[l]);
    im[l] = MulAddToFloat(d1[l], ui[l], d2[l], ur[l]);
  }
}

// The complex product (d1 + i·d2)(ur + i·ui) in four lanes, each part as
// MulSubToFloat(d1, ur, d2, ui) and MulAddToFloat(d1, ui, d2, ur) give it.
inline void ComplexMulToFloat(F4 d1, F4 d2, const Twiddle4& w, F4& re, F4& im) {
  const D2 x0 = widenLow(d1), y0 = widenLow(d2), x1 = widenHigh(d1), y1 = widenHigh(d2);
  const D2 sr0 = x0 * w.ur0 - y0 * w.ui0, sr1 = x1 * w.ur1 - y1 * w.ui1;
  const D2 si0 = x0 * w.ui0 + y0 * w.ur0, si1 = x1 * w.ui1 + y1 * w.ur1;
  if (anyLane(needsExactRounding(wordsOf(sr0, sr1)) | needsExactRounding(wordsOf(si0, si1)))) [[unlikely]] {
    exactComplexMul(d1, d2, w, re, im);
    return;
  }
  re = narrow(sr0, sr1);
  im = narrow(si0, si1);
}

// ---- Products by the transform's own twiddles ----
//
// For the transform's twiddles the range half of needsExactRounding can be
// decided before the products, from the two differences d1, d2 (floats),
// which is cheaper than testing the four double results:
//  - Every part of every twiddle is zero or a multiple of 2^-50 of magnitude
//    at most 2 (IsProductTwiddle; the transform checks its tables when it
//    makes them).
//  - Let d1 and d2 each be zero or of magnitude in [2^-53, 2^125). A float
//    of magnitude at least 2^-53 is a multiple of 2^(-53-23), so both
//    products, and the exact value e = d1·ur ∓ d2·ui, are multiples of
//    2^-126: e is zero or at least 2^-126 in magnitude. And
//    |e| < 2^125 · 2 + 2^125 · 2 = 2^127.
//  - The double result s is e rounded to 53 bits: zero exactly when e is,
//    and otherwise within [2^-126, 2^127] (rounding is monotone and both
//    ends are doubles), so never outside the normal floats, and
//    needsExactRounding(s) is the tie test alone.
// Lanes whose d1 or d2 lie outside (tiny but not zero, huge, infinite, NaN)
// therefore take the scalar steps, like lanes whose result is a tie; the
// rest round the double result directly.
inline constexpr int kTwiddleQuantumLog2 = -50;
inline constexpr std::uint32_t kSmallestDifferenceBits = (127 - 53) << 23;  // 2^-53
inline constexpr std::uint32_t kLargestDifferenceBits = (127 + 125) << 23;  // 2^125, excluded

// True for a twiddle part the shortcut above holds for.
inline bool IsProductTwiddle(float u) {
  if (u == 0) return true;
  if (!(std::fabs(u) <= 2.0f)) return false;
  const double scaled = std::ldexp(static_cast<double>(u), -kTwiddleQuantumLog2);  // exact
  return scaled == std::trunc(scaled);
}

// Not zero in the lanes where d1 or d2 is neither zero nor of magnitude in
// [2^-53, 2^125). With a = |d| as an integer, a + (2^31 - 2^-53's bits)
// exceeds that offset, as a signed number, exactly for 0 < |d| < 2^-53.
inline S4 differencesOutsideProductRange(F4 d1, F4 d2) {
  typedef std::uint32_t U4 __attribute__((vector_size(16)));
  constexpr std::uint32_t offset = 0x80000000u - kSmallestDifferenceBits;
  const S4 a1 = (S4)d1 & INT32_MAX, a2 = (S4)d2 & INT32_MAX;
  const S4 b1 = (S4)((U4)a1 + offset), b2 = (S4)((U4)a2 + offset);
  constexpr std::int32_t tinyAbove = static_cast<std::int32_t>(offset);
  constexpr std::int32_t hugeAbove = static_cast<std::int32_t>(kLargestDifferenceBits - 1);
  return (b1 > tinyAbove) | (b2 > tinyAbove) | (a1 > hugeAbove) | (a2 > hugeAbove);
}

// Not zero in the lanes (of four doubles, given as two pairs) that are ties
// between two floats: the 29 bits below a float's last place are 1 and 28
// zeros. Only the low 32-bit words are looked at.
inline S4 floatTies(D2 a, D2 b) {
  const S4 low = __builtin_shufflevector((S4)a, (S4)b, 0, 2, 4, 6);
  return (low & 0x1FFFFFFF) == 0x10000000;
}

// ComplexMulToFloat for twiddles w of the transform (IsProductTwiddle in
// every part), with the cheaper test above.
inline void TwiddleProductToFloat(F4 d1, F4 d2, const Twiddle4& w, F4& re, F4& im) {
  const D2 x0 = widenLow(d1), y0 = widenLow(d2), x1 = widenHigh(d1), y1 = widenHigh(d2);
#if defined(__aarch64__)
  // p ∓ y·u in one fused step, p = x·u' exact: the exact p ∓ q (q = y·u is
  // exact too) rounded once to double, which is what the product and then
  // the difference give.
  const D2 sr0 = vfmsq_f64(x0 * w.ur0, y0, w.ui0), sr1 = vfmsq_f64(x1 * w.ur1, y1, w.ui1);
  const D2 si0 = vfmaq_f64(x0 * w.ui0, y0, w.ur0), si1 = vfmaq_f64(x1 * w.ui1, y1, w.ur1);
#else
  const D2 sr0 = x0 * w.ur0 - y0 * w.ui0, sr1 = x1 * w.ur1 - y1 * w.ui1;
  const D2 si0 = x0 * w.ui0 + y0 * w.ur0, si1 = x1 * w.ui1 + y1 * w.ur1;
#endif
  if (anyLane(differencesOutsideProductRange(d1, d2) | floatTies(sr0, sr1) | floatTies(si0, si1))) [[unlikely]] {
    exactComplexMul(d1, d2, w, re, im);
    return;
  }
  re = narrow(sr0, sr1);
  im = narrow(si0, si1);
}

// Correctly rounded square roots, as std::sqrt gives them.
inline D2 sqrt2(D2 v) {
#if defined(__SSE2__)
  return _mm_sqrt_pd(v);
#elif defined(__aarch64__)
  return vsqrtq_f64(v);
#else
  return D2{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

VORBLIN_COLD inline F4 exactHypot(F4 re, F4 im) {
  F4 out;
  for (int l = 0; l < 4; ++l) out[l] = HypotToFloat(re[l], im[l]);
  return out;
}

// Four HypotToFloat at once.
inline F4 HypotToFloat4(F4 re, F4 im) {
  const D2 x0 = widenLow(re), y0 = widenLow(im), x1 = widenHigh(re), y1 = widenHigh(im);
  const D2 r0 = sqrt2(x0 * x0 + y0 * y0), r1 = sqrt2(x1 * x1 + y1 * y1);
  if (anyLane(nearFloatTie(wordsOf(r0, r1)))) [[unlikely]]
    return exactHypot(re, im);
  return narrow(r0, r1);
}

}  // namespace vorblin::lanes

// Eight-lane forms for x86-64 processors with AVX2, chosen at run time by
// the caller: four doubles to a register. Every function here carries the
// target attribute, so it compiles to AVX2 only where it is inlined into a
// function with that attribute; the baseline build stays SSE2. Same
// arithmetic, same test (in 64-bit words, which AVX2 compares natively),
// same scalar steps for any group that needs them.
#if defined(__x86_64__) && defined(__GNUC__)
#define VORBLIN_HAVE_AVX2_LANES 1
#include <immintrin.h>

#define VORBLIN_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace vorblin::lanes::avx2 {

typedef float F8 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));

// Eight twiddles (ur, ui) as doubles, in memory: lanes 0..3 and 4..7.
struct Twiddle8 {
  alignas(32) double ur[8];
  alignas(32) double ui[8];
};

VORBLIN_AVX2 F8 load(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
VORBLIN_AVX2 void store(float* p, F8 v) { std::memcpy(p, &v, sizeof v); }
VORBLIN_AVX2 D4 load(const double* p) {
  D4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

VORBLIN_AVX2 D4 widenLow(F8 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
VORBLIN_AVX2 D4 widenHigh(F8 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
VORBLIN_AVX2 F8 narrow(D4 low, D4 high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
}

VORBLIN_AVX2 bool anyLane(__m256i m) { return !_mm256_testz_si256(m, m); }

// All ones in the lanes where detail::needsExactRounding holds.
VORBLIN_AVX2 __m256i needsExactRounding(D4 s) {
  const __m256i bits = _mm256_castpd_si256(s);
  const __m256i tie =
      _mm256_cmpeq_epi64(_mm256_and_si256(bits, _mm256_set1_epi64x(0x1FFFFFFF)), _mm256_set1_epi64x(0x10000000));
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi64x(INT64_MAX));
  // Magnitudes from 2^-126 up to 2^128 exclusive moved to the bottom of the
  // signed range (the add wraps), so one signed compare finds the rest; zero
  // is excepted.
  const __m256i offset = _mm256_add_epi64(
      magnitude,
      _mm256_set1_epi64x(static_cast<std::int64_t>((std::uint64_t{1} << 63) - (std::uint64_t{1023 - 126} << 52))));
  const __m256i outside = _mm256_cmpgt_epi64(offset, _mm256_set1_epi64x(INT64_MIN + (std::int64_t{254} << 52) - 1));
  const __m256i zero = _mm256_cmpeq_epi64(magnitude, _mm256_setzero_si256());
  return _mm256_or_si256(tie, _mm256_andnot_si256(zero, outside));
}

// The scalar steps for the eight lanes, out of line and without AVX2.
VORBLIN_COLD inline void exactComplexMul(const float* d1, const float* d2, const Twiddle8& w, float* re, float* im) {
  for (int l = 0; l < 8; ++l) {
    const float ur = static_cast<float>(w.ur[l]), ui = static_cast<float>(w.ui[l]);  // exact
    re[l] = MulSubToFloat(d1[l], ur, d2[l], ui);
    im[l] = MulAddToFloat(d1[l], ui, d2[l], ur);
  }
}

// The complex product (d1 + i·d2)(ur + i·ui) in eight lanes, each part as
// MulSubToFloat(d1, ur, d2, ui) and MulAddToFloat(d1, ui, d2, ur) give it.
VORBLIN_AVX2 void ComplexMulToFloat(F8 d1, F8 d2, const Twiddle8& w, F8& re, F8& im) {
  const D4 ur0 = load(w.ur), ur1 = load(w.ur + 4), ui0 = load(w.ui), ui1 = load(w.ui + 4);
  const D4 x0 = widenLow(d1), y0 = widenLow(d2), x1 = widenHigh(d1), y1 = widenHigh(d2);
  const D4 sr0 = x0 * ur0 - y0 * ui0, sr1 = x1 * ur1 - y1 * ui1;
  const D4 si0 = x0 * ui0 + y0 * ur0, si1 = x1 * ui1 + y1 * ur1;
  if (anyLane(_mm256_or_si256(_mm256_or_si256(needsExactRounding(sr0), needsExactRounding(sr1)),
                              _mm256_or_si256(needsExactRounding(si0), needsExactRounding(si1))))) [[unlikely]] {
    float a[8], b[8], r[8], i[8];
    std::memcpy(a, &d1, sizeof a);
    std::memcpy(b, &d2, sizeof b);
    exactComplexMul(a, b, w, r, i);
    std::memcpy(&re, r, sizeof r);
    std::memcpy(&im, i, sizeof i);
    return;
  }
  re = narrow(sr0, sr1);
  im = narrow(si0, si1);
}

// TwiddleProductToFloat eight lanes at a time, with the fused multiply-add
// (the caller checks that the processor has it as well as AVX2).
#define VORBLIN_AVX2_FMA __attribute__((target("avx2,fma"), always_inline)) inline

VORBLIN_AVX2_FMA __m256i differencesOutsideProductRange(F8 d1, F8 d2) {
  const __m256i magnitude = _mm256_set1_epi32(INT32_MAX);
  const __m256i a1 = _mm256_and_si256(_mm256_castps_si256(d1), magnitude);
  const __m256i a2 = _mm256_and_si256(_mm256_castps_si256(d2), magnitude);
  const __m256i offset = _mm256_set1_epi32(static_cast<std::int32_t>(0x80000000u - kSmallestDifferenceBits));
  const __m256i b = _mm256_max_epi32(_mm256_add_epi32(a1, offset), _mm256_add_epi32(a2, offset));
  const __m256i tiny = _mm256_cmpgt_epi32(b, offset);
  const __m256i huge = _mm256_cmpgt_epi32(_mm256_max_epi32(a1, a2),
                                          _mm256_set1_epi32(static_cast<std::int32_t>(kLargestDifferenceBits - 1)));
  return _mm256_or_si256(tiny, huge);
}

// All ones in the (32-bit) lanes where one of the eight doubles of a, b is a
// tie between two floats.
VORBLIN_AVX2_FMA __m256i floatTies(D4 a, D4 b) {
  const __m256i low = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), 0x88));
  return _mm256_cmpeq_epi32(_mm256_and_si256(low, _mm256_set1_epi32(0x1FFFFFFF)), _mm256_set1_epi32(0x10000000));
}

VORBLIN_AVX2_FMA void TwiddleProductToFloat(F8 d1, F8 d2, const Twiddle8& w, F8& re, F8& im) {
  const D4 ur0 = load(w.ur), ur1 = load(w.ur + 4), ui0 = load(w.ui), ui1 = load(w.ui + 4);
  const D4 x0 = widenLow(d1), y0 = widenLow(d2), x1 = widenHigh(d1), y1 = widenHigh(d2);
  // x·ur − y·ui with one rounding of the exact difference of the exact
  // products: what the product, then the difference, give in double.
  const D4 sr0 = _mm256_fmsub_pd(x0, ur0, y0 * ui0), sr1 = _mm256_fmsub_pd(x1, ur1, y1 * ui1);
  const D4 si0 = _mm256_fmadd_pd(x0, ui0, y0 * ur0), si1 = _mm256_fmadd_pd(x1, ui1, y1 * ur1);
  const __m256i hard = _mm256_or_si256(differencesOutsideProductRange(d1, d2),
                                       _mm256_or_si256(floatTies(sr0, sr1), floatTies(si0, si1)));
  if (anyLane(hard)) [[unlikely]] {
    // Stored here, not through their addresses, so that d1 and d2 stay in
    // registers on the common path.
    float a[8], b[8], r[8], i[8];
    _mm256_storeu_ps(a, d1);
    _mm256_storeu_ps(b, d2);
    exactComplexMul(a, b, w, r, i);
    re = _mm256_loadu_ps(r);
    im = _mm256_loadu_ps(i);
    return;
  }
  re = narrow(sr0, sr1);
  im = narrow(si0, si1);
}

}  // namespace vorblin::lanes::avx2
#endif
