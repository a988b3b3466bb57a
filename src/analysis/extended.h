#pragma once
// Extended-precision arithmetic and the errors it raises.
//
// The analysis and drawing code computes intermediate results with a 64-bit
// significand and rounds to float only where a value is stored. That rule is
// a property of the algorithm, not of a processor, so it is implemented here
// with plain IEEE double arithmetic and 64-bit integers, identically on every
// platform:
//
//  - `Extended` is a small software floating-point number with a 64-bit
//    significand and a wide exponent: add, subtract, multiply, divide and
//    square root rounded to 64 bits (to nearest, ties to even), conversion to
//    float and to integers. It is exact but slow.
//  - `MulSubToFloat`, `MulAddToFloat` and `HypotToFloat` are the hot steps of
//    the transform and the block analysis. They compute in double and take
//    that result whenever it provably rounds to the same float as the 64-bit
//    computation would; the rare rest goes through `Extended`.
//
// Division by zero, invalid operations and overflow are reported as errors
// with fixed messages instead of producing infinities or NaNs.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/error.h"

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "Vorblin's arithmetic needs IEEE 754 float and double");
static_assert(FLT_EVAL_METHOD == 0,
              "Vorblin's arithmetic needs float and double operations evaluated in their own "
              "precision (FLT_EVAL_METHOD 0, e.g. SSE2 on x86, not the x87 unit)");

namespace vorblin {

inline constexpr const char* kDivisionByZero = "Floating point division by zero";
inline constexpr const char* kInvalidOperation = "Invalid floating point operation";
inline constexpr const char* kOverflow = "Floating point overflow";

// a / b in the compiler's long double; throws Error(kDivisionByZero) when b is zero.
inline long double divide(long double a, long double b) {
  if (b == 0.0L) throw Error(kDivisionByZero);
  return a / b;
}

// Rounds to the nearest integer, ties to even. Throws Error(kInvalidOperation)
// when the value is not finite or does not fit in 64 bits.
inline std::int64_t roundToInt64(long double v) {
  if (!std::isfinite(v) || v >= 9223372036854775808.0L || v < -9223372036854775808.0L) throw Error(kInvalidOperation);
  return std::llrint(v);
}

namespace detail {

// Unsigned 128-bit integer, only what the arithmetic below needs.
struct U128 {
  std::uint64_t hi = 0, lo = 0;

  static U128 product(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
  }
  bool isZero() const { return hi == 0 && lo == 0; }
  // Position of the highest set bit (0..127); the value must not be zero.
  int topBit() const {
    int n = 127;
    std::uint64_t w = hi;
    if (w == 0) {
      w = lo;
      n = 63;
    }
    while (!(w >> 63)) {
      w <<= 1;
      --n;
    }
    return n;
  }
  U128 shl(int n) const {
    if (n == 0) return *this;
    if (n >= 128) return {};
    if (n >= 64) return {lo << (n - 64), 0};
    return {(hi << n) | (lo >> (64 - n)), lo << n};
  }
  U128 shr(int n) const {
    if (n == 0) return *this;
    if (n >= 128) return {};
    if (n >= 64) return {0, hi >> (n - 64)};
    return {hi >> n, (lo >> n) | (hi << (64 - n))};
  }
  // Shifts right; `sticky` becomes true when a set bit is shifted out.
  U128 shrSticky(int n, bool& sticky) const {
    if (n <= 0) return *this;
    const U128 kept = shr(n);
    if (!(kept.shl(n) == *this)) sticky = true;
    return kept;
  }
  friend bool operator==(const U128& a, const U128& b) { return a.hi == b.hi && a.lo == b.lo; }
  friend bool operator<(const U128& a, const U128& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
  friend U128 operator+(const U128& a, const U128& b) {
    const std::uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo ? 1 : 0), lo};
  }
  friend U128 operator-(const U128& a, const U128& b) { return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo}; }
};

}  // namespace detail

// A real number with a 64-bit significand: (-1)^negative × significand × 2^exponent,
// the significand's top bit set (or zero for the value zero). The exponent
// range is far wider than the 80-bit format's; the computations here never
// come near either end.
class Extended {
 public:
  constexpr Extended() = default;

  static Extended fromFloat(float v) { return fromDouble(v); }
  static Extended fromDouble(double v) {
    if (!std::isfinite(v)) throw Error(kInvalidOperation);
    Extended r;
    r.negative_ = std::signbit(v);
    if (v == 0) return r;
    int e = 0;
    const double f = std::frexp(std::fabs(v), &e);  // f in [0.5, 1), at most 53 bits
    r.significand_ = static_cast<std::uint64_t>(std::ldexp(f, 64));
    r.exponent_ = e - 64;
    return r;
  }
  static Extended fromInt(std::int64_t v) {
    Extended r;
    r.negative_ = v < 0;
    const std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (m == 0) return r;
    return round(r.negative_, {0, m}, 0, false);
  }

  // (-1)^negative × significand × 2^exponent, exactly (any significand).
  static Extended fromParts(bool negative, std::uint64_t significand, std::int32_t exponent) {
    return round(negative, {0, significand}, exponent, false);
  }

  bool isZero() const { return significand_ == 0; }
  bool isNegative() const { return negative_; }
  std::uint64_t significand() const { return significand_; }
  std::int32_t exponent() const { return exponent_; }
  // The value as a double (rounded to nearest); exact when it fits 53 bits.
  double toDouble() const {
    const double m = std::ldexp(static_cast<double>(significand_), exponent_);
    return negative_ ? -m : m;
  }

  Extended operator-() const {
    Extended r = *this;
    r.negative_ = !r.negative_;
    return r;
  }

  friend Extended operator+(const Extended& a, const Extended& b) { return add(a, b); }
  friend Extended operator-(const Extended& a, const Extended& b) { return add(a, -b); }

  friend Extended operator*(const Extended& a, const Extended& b) {
    const bool neg = a.negative_ != b.negative_;
    if (a.isZero() || b.isZero()) return zero(neg);
    return round(neg, detail::U128::product(a.significand_, b.significand_), a.exponent_ + b.exponent_, false);
  }

  // Throws Error(kDivisionByZero) for a zero divisor.
  friend Extended operator/(const Extended& a, const Extended& b) {
    if (b.isZero()) throw Error(kDivisionByZero);
    const bool neg = a.negative_ != b.negative_;
    if (a.isZero()) return zero(neg);
    // Long division: 66 quotient bits of a.significand / b.significand (a
    // value in (1/2, 2)), the remainder deciding the sticky bit.
    const detail::U128 divisor{0, b.significand_};
    detail::U128 rest{0, a.significand_};
    detail::U128 q;
    for (int i = 0; i < 66; ++i) {
      q = q.shl(1);
      if (!(rest < divisor)) {
        rest = rest - divisor;
        q.lo |= 1;
      }
      rest = rest.shl(1);
    }
    return round(neg, q, a.exponent_ - b.exponent_ - 65, !rest.isZero());
  }

  // Throws Error(kInvalidOperation) for a negative value (-0 gives -0).
  friend Extended sqrt(const Extended& a) {
    if (a.isZero()) return a;
    if (a.negative_) throw Error(kInvalidOperation);
    // x = significand × 2^shift with an even exponent left over; its integer
    // root has exactly 64 bits.
    const int shift = ((a.exponent_ - 64) % 2 == 0) ? 64 : 63;
    const detail::U128 x = detail::U128{0, a.significand_}.shl(shift);
    std::uint64_t root = 0;
    for (int bit = 63; bit >= 0; --bit) {
      const std::uint64_t trial = root | (std::uint64_t{1} << bit);
      if (!(x < detail::U128::product(trial, trial))) root = trial;
    }
    // The root is never a tie between two 64-bit values; round up when the
    // remainder x - root² exceeds root.
    const detail::U128 remainder = x - detail::U128::product(root, root);
    const bool up = detail::U128{0, root} < remainder;
    const int exponent = (a.exponent_ - shift) / 2;
    if (!up) return Extended(false, root, exponent);
    if (root == UINT64_MAX) return Extended(false, std::uint64_t{1} << 63, exponent + 1);
    return Extended(false, root + 1, exponent);
  }

  friend bool operator<(const Extended& a, const Extended& b) { return compare(a, b) < 0; }
  friend bool operator<=(const Extended& a, const Extended& b) { return compare(a, b) <= 0; }
  friend bool operator==(const Extended& a, const Extended& b) { return compare(a, b) == 0; }

  // Rounds to float, to nearest with ties to even, subnormals included; a
  // value beyond the float range gives an infinity, as a store would.
  float toFloat() const {
    if (isZero()) return negative_ ? -0.0f : 0.0f;
    // Keep 24 bits, fewer where the result is subnormal.
    int drop = 40;
    if (exponent_ + 63 < -126) drop = -149 - exponent_;
    float r;
    if (drop > 64) {
      r = 0.0f;  // below half the smallest subnormal
    } else {
      const std::uint64_t kept = drop == 64 ? 0 : significand_ >> drop;
      const std::uint64_t rest = drop == 64 ? significand_ : significand_ & ((std::uint64_t{1} << drop) - 1);
      const std::uint64_t half = std::uint64_t{1} << (drop - 1);
      const std::uint64_t q = kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
      r = std::ldexp(static_cast<float>(q), exponent_ + drop);
    }
    return negative_ ? -r : r;
  }

  // Rounds to the nearest integer, ties to even. Throws Error(kInvalidOperation)
  // when the result does not fit in 64 bits.
  std::int64_t roundToInt64() const {
    if (isZero()) return 0;
    std::uint64_t magnitude;
    if (exponent_ >= 0) {
      // At least 2^63: only -2^63 itself fits.
      if (negative_ && exponent_ == 0 && significand_ == (std::uint64_t{1} << 63)) return INT64_MIN;
      throw Error(kInvalidOperation);
    } else if (exponent_ <= -65) {
      magnitude = 0;  // below one half
    } else {
      const int drop = -exponent_;
      const std::uint64_t kept = drop == 64 ? 0 : significand_ >> drop;
      const std::uint64_t rest = drop == 64 ? significand_ : significand_ & ((std::uint64_t{1} << drop) - 1);
      const std::uint64_t half = std::uint64_t{1} << (drop - 1);
      magnitude = kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
    }
    if (negative_) {
      if (magnitude > (std::uint64_t{1} << 63)) throw Error(kInvalidOperation);
      return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude >= (std::uint64_t{1} << 63)) throw Error(kInvalidOperation);
    return static_cast<std::int64_t>(magnitude);
  }

 private:
  constexpr Extended(bool negative, std::uint64_t significand, std::int32_t exponent)
      : negative_(negative), significand_(significand), exponent_(exponent) {}

  static Extended zero(bool negative) { return Extended(negative, 0, 0); }

  // Rounds m × 2^exponent (plus less than one unit of m's last bit when
  // `sticky`) to 64 significant bits, to nearest with ties to even.
  static Extended round(bool negative, detail::U128 m, int exponent, bool sticky) {
    if (m.isZero()) return zero(negative);
    const int top = m.topBit();
    if (top <= 63) return Extended(negative, m.shl(63 - top).lo, exponent - (63 - top));
    const int drop = top - 63;
    const detail::U128 kept = m.shr(drop);
    const detail::U128 rest = m - kept.shl(drop);
    const detail::U128 half = detail::U128{0, 1}.shl(drop - 1);
    std::uint64_t q = kept.lo;
    const bool up = half < rest || (rest == half && (sticky || (q & 1)));
    int e = exponent + drop;
    if (up) {
      if (q == UINT64_MAX) {
        q = std::uint64_t{1} << 63;
        ++e;
      } else {
        ++q;
      }
    }
    return Extended(negative, q, e);
  }

  static int compareMagnitude(const Extended& a, const Extended& b) {
    if (a.isZero() || b.isZero()) return (a.isZero() ? 0 : 1) - (b.isZero() ? 0 : 1);
    if (a.exponent_ != b.exponent_) return a.exponent_ < b.exponent_ ? -1 : 1;
    return a.significand_ == b.significand_ ? 0 : (a.significand_ < b.significand_ ? -1 : 1);
  }

  static int compare(const Extended& a, const Extended& b) {
    if (a.isZero() && b.isZero()) return 0;
    const bool an = a.negative_ && !a.isZero(), bn = b.negative_ && !b.isZero();
    if (an != bn) return an ? -1 : 1;
    const int m = compareMagnitude(a, b);
    return an ? -m : m;
  }

  static Extended add(const Extended& a, const Extended& b) {
    if (a.isZero() && b.isZero()) return zero(a.negative_ && b.negative_);
    if (a.isZero()) return b;
    if (b.isZero()) return a;
    const bool swap = compareMagnitude(a, b) < 0;
    const Extended& big = swap ? b : a;
    const Extended& small = swap ? a : b;
    // The larger significand sits at bits 62..125, leaving room for a carry;
    // the smaller is aligned under it, bits shifted out kept as a sticky bit.
    const detail::U128 x = detail::U128{0, big.significand_}.shl(62);
    bool sticky = false;
    const detail::U128 y =
        detail::U128{0, small.significand_}.shl(62).shrSticky(big.exponent_ - small.exponent_, sticky);
    const int exponent = big.exponent_ - 62;
    if (big.negative_ == small.negative_) return round(big.negative_, x + y, exponent, sticky);
    if (x == y && !sticky) return zero(false);  // exact cancellation gives +0
    // With a sticky bit the true difference lies strictly between x - y - 1
    // and x - y; the guard bits below bit 62 keep that from reaching the
    // rounding position.
    const detail::U128 diff = x - y - detail::U128{0, sticky ? 1u : 0u};
    return round(big.negative_, diff, exponent, sticky);
  }

  bool negative_ = false;
  std::uint64_t significand_ = 0;
  std::int32_t exponent_ = 0;
};

#if defined(__GNUC__)
#define VORBLIN_COLD __attribute__((noinline, cold))
#else
#define VORBLIN_COLD
#endif

namespace detail {

inline std::uint64_t bitsOf(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Biased double exponents of the normal floats: 1023 - 126 .. 1023 + 127.
inline bool outsideNormalFloats(std::uint64_t u) { return ((u >> 52) & 0x7FF) - (1023 - 126) > std::uint64_t{253}; }

// a·b ± c·d rounded to 64 bits and then to float, all in Extended.
inline float extendedMulAddToFloat(float a, float b, float c, float d, bool subtract) {
  const Extended p = Extended::fromFloat(a) * Extended::fromFloat(b);
  const Extended q = Extended::fromFloat(c) * Extended::fromFloat(d);
  return (subtract ? p - q : p + q).toFloat();
}

// The exact computations behind the fast paths below, kept out of line so
// that the common case stays small.
//
// The common reason to come here is a double result s = fl(p + q) (p = a·b
// and q = ±c·d, both exact in double) that is a tie T between two adjacent
// floats F- < T < F+, in the normal float range. That case is decided in
// double, without Extended:
//  - The rounding error r = (p + q) − s is a double and TwoSum gives it
//    exactly (no overflow: |p|, |q| < 2^256), so the exact value is s + r,
//    with |r| <= half a unit of s's 53 bits.
//  - T has 25 significant bits and is not a power of two, so its neighbours
//    at 64 bits are T ± 2^(E−63), where 2^E <= |T| < 2^(E+1); T is even at
//    64 bits. The 64-bit rounding of s + r is therefore T itself when
//    |r| <= 2^(E−64) (a tie at 64 bits goes to the even T), and otherwise a
//    64-bit value on r's side of T, within 2^(E−53) of it: strictly between
//    F- and F+ (which lie 2^(E−24) from T), not equal to T.
//  - Rounding to float then gives T's rounding to even, which the cast of s
//    gives, in the first case; F+ for r > 0 and F- for r < 0 in the second.
//    F± are the neighbours of (float)s's bit pattern; F+ may be infinity
//    (T halfway between FLT_MAX and 2^128), as Extended::toFloat gives it.
// Everything else (s outside the normal floats, infinite or NaN inputs)
// goes through Extended.
VORBLIN_COLD inline float exactMulAddToFloat(float a, float b, float c, float d, bool subtract) {
  const double p = static_cast<double>(a) * b;
  const double q = subtract ? -(static_cast<double>(c) * d) : static_cast<double>(c) * d;
  const double s = p + q;
  const std::uint64_t u = bitsOf(s);
  if ((u & 0x1FFFFFFFu) == 0x10000000u && !outsideNormalFloats(u) && std::isfinite(p) && std::isfinite(q)) {
    const double pv = s - p;
    const double r = (p - (s - pv)) + (q - pv);  // TwoSum: exact
    double unit;                                 // 2^E, the power of two at or below |s|
    const std::uint64_t e = u & 0x7FF0000000000000u;
    std::memcpy(&unit, &e, sizeof unit);
    float f = static_cast<float>(s);
    if (std::fabs(r) <= unit * 0x1p-64) return f;
    // The float on r's side of T: f itself, or its neighbour that way.
    if ((r > 0) != (static_cast<double>(f) > s)) {
      std::uint32_t fb;
      std::memcpy(&fb, &f, sizeof fb);
      fb = ((r > 0) == (f > 0)) ? fb + 1 : fb - 1;  // away from or toward zero
      std::memcpy(&f, &fb, sizeof f);
    }
    return f;
  }
  return extendedMulAddToFloat(a, b, c, d, subtract);
}

VORBLIN_COLD inline float exactHypotToFloat(float re, float im) {
  const Extended x = Extended::fromFloat(re), y = Extended::fromFloat(im);
  return sqrt(x * x + y * y).toFloat();
}

// How far a double lies from the nearest point halfway between two adjacent
// floats, in units of its last place; 0 when it lies outside the range of
// normal floats (where that spacing does not hold).
inline std::uint32_t distanceToFloatTie(double v) {
  const std::uint64_t u = bitsOf(v);
  if (outsideNormalFloats(u)) return 0;
  // The 29 bits below a float's last place; a tie is 1 followed by 28 zeros.
  const std::int64_t low = static_cast<std::int64_t>(u & 0x1FFFFFFFu) - 0x10000000;
  return static_cast<std::uint32_t>(low < 0 ? -low : low);
}

// True unless rounding the double s to float is known to give the same float
// as the 64-bit computation of the value s was rounded from: s is a tie
// between two floats, or lies outside the normal floats (zero excepted).
inline bool needsExactRounding(double s) {
  const std::uint64_t u = bitsOf(s);
  return ((u & 0x1FFFFFFFu) == 0x10000000u) | (outsideNormalFloats(u) & (s != 0));
}

}  // namespace detail

// a·b − c·d formed with a 64-bit significand and rounded once more to float.
//
// Products of two floats are exact in double, so their difference s in
// double is the exact value rounded to 53 bits. Rounding that exact value to
// 64 and then 24 bits can differ from rounding s to 24 bits only when the
// 64-bit result is a tie between two floats; a tie is a double, so s is then
// that very tie. Any other s (in the normal float range) gives the answer
// directly; the rest goes through Extended.
inline float MulSubToFloat(float a, float b, float c, float d) {
  const double s = static_cast<double>(a) * b - static_cast<double>(c) * d;
  if (!detail::needsExactRounding(s)) [[likely]]
    return static_cast<float>(s);
  return detail::exactMulAddToFloat(a, b, c, d, true);
}

// a·b + c·d, likewise.
inline float MulAddToFloat(float a, float b, float c, float d) {
  const double s = static_cast<double>(a) * b + static_cast<double>(c) * d;
  if (!detail::needsExactRounding(s)) [[likely]]
    return static_cast<float>(s);
  return detail::exactMulAddToFloat(a, b, c, d, false);
}

// sqrt(re² + im²): the squares exact, their sum and the root each rounded to
// 64 bits, the root rounded once more to float.
//
// The same computation in double stays within 1.5 units of its last place
// of the 64-bit root; when no float tie lies within 4 units the float is
// the same. Otherwise (about one value in 10^8, and tiny results) it is
// computed in Extended.
inline float HypotToFloat(float re, float im) {
  const double r = std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im);
  if (detail::distanceToFloatTie(r) > 4 || r == 0) [[likely]]
    return static_cast<float>(r);
  return detail::exactHypotToFloat(re, im);
}

}  // namespace vorblin
