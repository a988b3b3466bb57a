#pragma once
// The transform's butterflies whose products need no double, for vectors
// of W floats (4: the baseline, 8: AVX2), used by fft.cpp and tested one
// by one (fft_paths_test). Their results are MulSubToFloat's and
// MulAddToFloat's, bit for bit; each comment says why.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "analysis/extended_lanes.h"

namespace vorblin::butterflies {

// Three kinds of butterfly have products that plain float arithmetic rounds
// exactly as the 64-bit computation does. The first two leave the infinite
// and NaN values, for which the scalar steps throw, to a check at the end
// of the stage (`finite`): the arrays then hold whatever the stage left, as
// after any error.

#define VORBLIN_INLINE __attribute__((always_inline)) inline

template <int W>
struct Vec;
template <>
struct Vec<4> {
  using F = lanes::F4;
  using S = lanes::S4;
};
#if VORBLIN_HAVE_AVX2_LANES
template <>
struct Vec<8> {
  using F = lanes::avx2::F8;
  typedef std::int32_t S __attribute__((vector_size(32)));
};
#endif

// Loads and stores by reference: vectors wider than the baseline's are
// passed in memory between functions compiled for the baseline.
template <typename V>
VORBLIN_INLINE void loadInto(V& v, const void* p) {
  std::memcpy(&v, p, sizeof v);
}
template <typename V>
VORBLIN_INLINE void storeFrom(void* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// True unless a lane of `acc` is NaN: the accumulators below add x · 0 for
// every value x they watch, which is ±0 for a finite x and NaN otherwise.
template <int W>
VORBLIN_INLINE bool finite(const typename Vec<W>::F& acc) {
  const typename Vec<W>::S nan = acc != acc;
  std::int32_t m[W];
  std::memcpy(m, &nan, sizeof m);
  std::int32_t any = 0;
  for (int l = 0; l < W; ++l) any |= m[l];
  return any == 0;
}

// (1) The twiddle (1, +0), offset 0 of every stage and the only one of the
// last (H = 1): Re[k] = MulSubToFloat(d1, 1, d2, +0) and Im[k] =
// MulAddToFloat(d1, +0, d2, 1). The products d1·1 and d2·(+0) are exact in
// float as in any precision, so the exact difference d1 − d2·(+0) is what
// float arithmetic computes from them, rounded once (not at all: d1 minus a
// zero, or a sum of zeros), and the sign of a zero result follows the same
// IEEE rule as in the 64-bit computation. Likewise d1·(+0) + d2. So the
// float expressions below are the stored results, bit for bit, for finite
// d1, d2; for any other, d2·0 or d1 is infinite or NaN and so is Re[k],
// which the accumulator watches.
template <int W>
VORBLIN_INLINE void unitButterflies(typename Vec<W>::F& aRe, typename Vec<W>::F& aIm, typename Vec<W>::F& bRe,
                                    typename Vec<W>::F& bIm, typename Vec<W>::F& acc) {
  const typename Vec<W>::F d1 = aRe - bRe, d2 = aIm - bIm;
  aRe = aRe + bRe;
  aIm = aIm + bIm;
  bRe = d1 - d2 * 0.0f;
  bIm = d1 * 0.0f + d2;
  acc = acc + bRe * 0.0f;
}

// (2) Real data: group 0 of a stage whose cells 0 .. 2H-1 all have Im = +0
// (every group of the first stage of a real input, and group 0 of every
// later stage, whose cells are the upper outputs t2 = +0 + +0 of group 0 of
// the stage before). There d2 = +0 − +0 = +0 and t2 = +0, so
//   Re[k] = MulSubToFloat(d1, ur, +0, ui): the exact value d1·ur − (+0)·ui,
//   Im[k] = MulAddToFloat(d1, ui, +0, ur): the exact value d1·ui + (+0)·ur.
// Take Re[k] (Im[k] is alike). Let p = d1·ur exactly and z = +0·ui, a zero
// with ui's sign.
//  - p ≠ 0: the exact value is p. p has at most 48 significant bits, so its
//    64-bit rounding is p itself and the stored float is p rounded once to
//    float: what the float product d1 * ur is (IEEE multiplication rounds
//    the exact product once, to nearest even, subnormal results and
//    overflow to infinity included, as Extended::toFloat rounds; the sign
//    of a product that rounds to zero is the product's in both).
//  - p = 0 (d1 = ±0 or ur = 0): the value is the zero p − z, −0 exactly
//    when p = −0 and z = +0 (the IEEE rule, which the double computation and
//    Extended follow too). The float product d1 * ur is p itself, so the
//    result is that product, except +0 where z = −0 (ui negative).
// So Re[k] = the float product with all bits cleared where p = 0 and ui has
// its sign bit set; Im[k] = d1 * ui cleared where d1·ui = 0 and ur's sign
// bit is clear (+0 + z is −0 only for z = −0). The twiddle tables hold these
// masks per offset, split into the part that applies at d1 = 0
// (clear*AtZero) and the part that applies whatever d1 is (the twiddle part
// itself zero). A d1 that is infinite or NaN (the scalar steps throw) is
// watched by the accumulator.
// The twiddles of a stage as realGroupLanes reads them: parts and masks,
// per offset (realClearMasks gives an offset's masks).
struct RealTwiddles {
  const float *re, *im;
  const std::int32_t *clearReAtZero, *clearRe, *clearImAtZero, *clearIm;
};

inline void realClearMasks(float ur, float ui, std::int32_t& clearReAtZero, std::int32_t& clearRe,
                           std::int32_t& clearImAtZero, std::int32_t& clearIm) {
  // With d2 = +0 the product +0·ui has ui's sign, +0·ur ur's.
  const std::int32_t uiNegative = std::signbit(ui) ? -1 : 0, urPositive = std::signbit(ur) ? 0 : -1;
  clearReAtZero = uiNegative;
  clearRe = ur == 0 ? uiNegative : 0;
  clearImAtZero = urPositive;
  clearIm = ui == 0 ? urPositive : 0;
}

// Group 0 of a stage of half-span H (a multiple of W): cells 0 .. 2H-1 of
// re, and im's cells H .. 2H-1 (and 0 .. H-1, +0, with kWriteUpperIm).
// False when a difference was infinite or NaN.
template <int W, bool kWriteUpperIm>
VORBLIN_INLINE bool realGroupLanes(float* re, float* im, std::int32_t H, const RealTwiddles& w) {
  using F = typename Vec<W>::F;
  using S = typename Vec<W>::S;
  F acc = {};
  const F zero = {};
  for (std::int32_t j = 0; j < H; j += W) {
    F a, b, ur, ui;
    S clearReAtZero, clearRe, clearImAtZero, clearIm;
    loadInto(a, re + j);
    loadInto(b, re + j + H);
    loadInto(ur, &w.re[j]);
    loadInto(ui, &w.im[j]);
    loadInto(clearReAtZero, &w.clearReAtZero[j]);
    loadInto(clearRe, &w.clearRe[j]);
    loadInto(clearImAtZero, &w.clearImAtZero[j]);
    loadInto(clearIm, &w.clearIm[j]);
    const F d = a - b;
    storeFrom(re + j, F(a + b));
    if (kWriteUpperIm) storeFrom(im + j, zero);
    const F pr = d * ur, pi = d * ui;
    const S atZero = d == zero;
    storeFrom(re + j + H, F((S)pr & ~((atZero & clearReAtZero) | clearRe)));
    storeFrom(im + j + H, F((S)pi & ~((atZero & clearImAtZero) | clearIm)));
    acc = acc + d * 0.0f;
  }
  return finite<W>(acc);
}

template <int W>
VORBLIN_INLINE bool realGroupLanes(float* re, float* im, std::int32_t H, const RealTwiddles& w, bool writeUpperIm) {
  return writeUpperIm ? realGroupLanes<W, true>(re, im, H, w) : realGroupLanes<W, false>(re, im, H, w);
}

// (3) A twiddle with one zero part and the other u (|u| <= 2, a multiple of
// 2^-50; half-span 4's offset 2): each of Re[k], Im[k] is one exact zero
// product ± one product d·u. Where d1 and d2 are zero or of magnitude in
// [2^-53, 2^125) (the range of TwiddleProductToFloat), that product is zero
// or of magnitude in [2^-103, 2^126): its 64-bit rounding is itself, and
// its float rounding is a normal float, nonzero, which is what the float
// product is. Adding or subtracting the exact zero then changes nothing,
// and where both products are zero the float expression follows the same
// IEEE sign rule. So the float expressions are the stored results; lanes
// outside that range (the infinite and NaN ones among them) take
// TwiddleProductToFloat, which sends them to the scalar steps.
VORBLIN_INLINE void axisButterflies(lanes::F4& aRe, lanes::F4& aIm, lanes::F4& bRe, lanes::F4& bIm, float ur, float ui,
                                    const lanes::Twiddle4& w) {
  const lanes::F4 d1 = aRe - bRe, d2 = aIm - bIm;
  aRe = aRe + bRe;
  aIm = aIm + bIm;
  if (lanes::anyLane(lanes::differencesOutsideProductRange(d1, d2))) [[unlikely]] {
    lanes::TwiddleProductToFloat(d1, d2, w, bRe, bIm);
    return;
  }
  bRe = d1 * ur - d2 * ui;
  bIm = d1 * ui + d2 * ur;
}

#if VORBLIN_HAVE_AVX2_LANES
__attribute__((target("avx2,fma"), always_inline)) inline void axisButterflies(lanes::avx2::F8& aRe,
                                                                               lanes::avx2::F8& aIm,
                                                                               lanes::avx2::F8& bRe,
                                                                               lanes::avx2::F8& bIm, float ur, float ui,
                                                                               const lanes::avx2::Twiddle8& w) {
  const lanes::avx2::F8 d1 = aRe - bRe, d2 = aIm - bIm;
  aRe = aRe + bRe;
  aIm = aIm + bIm;
  if (lanes::avx2::anyLane(lanes::avx2::differencesOutsideProductRange(d1, d2))) [[unlikely]] {
    lanes::avx2::TwiddleProductToFloat(d1, d2, w, bRe, bIm);
    return;
  }
  bRe = d1 * ur - d2 * ui;
  bIm = d1 * ui + d2 * ur;
}
#endif

}  // namespace vorblin::butterflies
