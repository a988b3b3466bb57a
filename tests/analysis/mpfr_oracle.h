#pragma once
// GNU MPFR as an independent oracle for the 64-bit-significand arithmetic:
// every value is held at 64 bits with MPFR's widest exponent range, each
// operation rounded to nearest with ties to even, exactly once.

#include <mpfr.h>

#include <cmath>
#include <cstdint>

#include "analysis/extended.h"

namespace vorblin::oracle {

class Mp {
 public:
  explicit Mp(mpfr_prec_t precision = 64) {
    widenExponentRange();
    mpfr_init2(v_, precision);
  }
  Mp(const Mp&) = delete;
  Mp& operator=(const Mp&) = delete;
  ~Mp() { mpfr_clear(v_); }
  mpfr_ptr get() { return v_; }
  mpfr_srcptr get() const { return v_; }

 private:
  static void widenExponentRange() {
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
  }
  mpfr_t v_;
};

// Exact: a float has 24 bits.
inline void set(Mp& x, float v) { mpfr_set_flt(x.get(), v, MPFR_RNDN); }

// Exact copy of an Extended (64-bit significand).
inline void set(Mp& x, const Extended& v) {
  const std::uint64_t m = v.significand();
  mpfr_set_d(x.get(), static_cast<double>(m >> 32), MPFR_RNDN);
  mpfr_mul_2ui(x.get(), x.get(), 32, MPFR_RNDN);
  mpfr_add_d(x.get(), x.get(), static_cast<double>(m & 0xFFFFFFFFu), MPFR_RNDN);
  mpfr_mul_2si(x.get(), x.get(), v.exponent(), MPFR_RNDN);
  if (v.isNegative()) mpfr_neg(x.get(), x.get(), MPFR_RNDN);
}

// True when the Extended equals the MPFR value, sign of zero included.
inline bool same(const Extended& e, const Mp& x) {
  Mp y;
  set(y, e);
  return mpfr_equal_p(y.get(), x.get()) && (mpfr_signbit(y.get()) != 0) == (mpfr_signbit(x.get()) != 0);
}

inline float toFloat(const Mp& x) { return mpfr_get_flt(x.get(), MPFR_RNDN); }

// a·b ± c·d: exact products, the sum rounded to 64 bits, then to float.
inline float mulAddToFloat(float a, float b, float c, float d, bool subtract) {
  Mp x, y, p, q;
  set(x, a);
  set(y, b);
  mpfr_mul(p.get(), x.get(), y.get(), MPFR_RNDN);
  set(x, c);
  set(y, d);
  mpfr_mul(q.get(), x.get(), y.get(), MPFR_RNDN);
  Mp r;
  if (subtract) mpfr_sub(r.get(), p.get(), q.get(), MPFR_RNDN);
  else mpfr_add(r.get(), p.get(), q.get(), MPFR_RNDN);
  return toFloat(r);
}

// sqrt(re² + im²) with the sum and the root each rounded to 64 bits, then float.
inline float hypotToFloat(float re, float im) {
  Mp x, y;
  set(x, re);
  set(y, im);
  mpfr_mul(x.get(), x.get(), x.get(), MPFR_RNDN);
  mpfr_mul(y.get(), y.get(), y.get(), MPFR_RNDN);
  Mp s;
  mpfr_add(s.get(), x.get(), y.get(), MPFR_RNDN);
  mpfr_sqrt(s.get(), s.get(), MPFR_RNDN);
  return toFloat(s);
}

}  // namespace vorblin::oracle
