// The portable 64-bit-significand arithmetic against GNU MPFR, on random
// values and on the edges where rounding is decided: ties, cancellation,
// widely separated exponents, subnormal floats, zeros and signs.
#include "analysis/extended.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/mpfr_oracle.h"
#include "support/same_float.h"

namespace vorblin {
namespace {

using oracle::Mp;

using test_support::SameFloat;

std::string describe(const Extended& v) {
  char text[80];
  std::snprintf(text, sizeof text, "%s0x%016llx*2^%d", v.isNegative() ? "-" : "",
                static_cast<unsigned long long>(v.significand()), v.exponent());
  return text;
}

// Values that decide rounding: full and nearly empty significands, both
// parities of the last bit, powers of two, zeros of both signs.
std::vector<Extended> edgeValues() {
  const std::uint64_t top = std::uint64_t{1} << 63;
  const std::uint64_t significands[] = {top,
                                        top + 1,
                                        top + 2,
                                        ~std::uint64_t{0},
                                        ~std::uint64_t{0} - 1,
                                        0xC000000000000000u,
                                        0xAAAAAAAAAAAAAAABu,
                                        0x8000000000000400u};
  std::vector<Extended> v;
  for (bool neg : {false, true}) {
    v.push_back(Extended::fromParts(neg, 0, 0));
    for (std::uint64_t m : significands)
      for (int e : {-130, -64, -63, -1, 0, 1, 40, 64}) v.push_back(Extended::fromParts(neg, m, e));
  }
  return v;
}

Extended randomExtended(std::mt19937_64& rng, int exponentSpread) {
  const std::uint64_t m = rng() | (std::uint64_t{1} << 63);
  // Often a short significand, so that sums and products land on ties.
  const int keep = static_cast<int>(rng() % 4) == 0 ? static_cast<int>(rng() % 64) : 0;
  const std::uint64_t significand = keep ? (m >> keep) << keep : m;
  const int e = static_cast<int>(rng() % (2 * exponentSpread + 1)) - exponentSpread - 63;
  return Extended::fromParts(rng() & 1, significand, e);
}

TEST(ExtendedArithmetic, BasicOperationsMatchMpfr) {
  std::mt19937_64 rng(15);
  std::vector<std::pair<Extended, Extended>> pairs;
  const std::vector<Extended> edges = edgeValues();
  for (const Extended& a : edges)
    for (const Extended& b : edges) pairs.emplace_back(a, b);
  // Exponents close together (cancellation, carries) and far apart (sticky
  // bits, one operand below half a unit of the other).
  for (int spread : {2, 70, 200})
    for (int i = 0; i < 40000; ++i) pairs.emplace_back(randomExtended(rng, spread), randomExtended(rng, spread));

  Mp x, y, want;
  for (const auto& [a, b] : pairs) {
    oracle::set(x, a);
    oracle::set(y, b);
    const std::string where = describe(a) + " and " + describe(b);
    mpfr_add(want.get(), x.get(), y.get(), MPFR_RNDN);
    ASSERT_TRUE(oracle::same(a + b, want)) << "sum of " << where << " = " << describe(a + b);
    mpfr_sub(want.get(), x.get(), y.get(), MPFR_RNDN);
    ASSERT_TRUE(oracle::same(a - b, want)) << "difference of " << where;
    mpfr_mul(want.get(), x.get(), y.get(), MPFR_RNDN);
    ASSERT_TRUE(oracle::same(a * b, want)) << "product of " << where;
    if (!b.isZero()) {
      mpfr_div(want.get(), x.get(), y.get(), MPFR_RNDN);
      ASSERT_TRUE(oracle::same(a / b, want)) << "quotient of " << where << " = " << describe(a / b);
    }
    if (!a.isNegative()) {
      mpfr_sqrt(want.get(), x.get(), MPFR_RNDN);
      ASSERT_TRUE(oracle::same(sqrt(a), want)) << "root of " << describe(a);
    }
    ASSERT_EQ(a < b, mpfr_less_p(x.get(), y.get()) != 0) << where;
    ASSERT_EQ(a == b, mpfr_equal_p(x.get(), y.get()) != 0) << where;
  }
}

TEST(ExtendedArithmetic, ConversionsRoundToNearestEven) {
  std::mt19937_64 rng(16);
  std::vector<Extended> values = edgeValues();
  // Around the float range's ends (overflow, the smallest normal, subnormals
  // and below the smallest subnormal) and values with few bits (ties).
  for (int i = 0; i < 100000; ++i) {
    Extended v = randomExtended(rng, 160);
    const int shift = static_cast<int>(rng() % 3);
    if (shift == 1) v = Extended::fromParts(v.isNegative(), v.significand() >> 38 << 38, v.exponent());
    if (shift == 2) v = Extended::fromParts(v.isNegative(), v.significand() >> 62 << 62, v.exponent() - 60);
    values.push_back(v);
  }
  for (int e = -155; e <= -120; ++e)
    for (std::uint64_t m : {std::uint64_t{3} << 62, (std::uint64_t{1} << 63) | 1, ~std::uint64_t{0}})
      values.push_back(Extended::fromParts(false, m, e - 63));

  Mp x, r;
  for (const Extended& v : values) {
    oracle::set(x, v);
    ASSERT_TRUE(SameFloat(v.toFloat(), oracle::toFloat(x))) << describe(v);
    if (v.exponent() < -2) {  // magnitude below 2^61
      mpfr_rint(r.get(), x.get(), MPFR_RNDN);
      ASSERT_EQ(v.roundToInt64(), mpfr_get_si(r.get(), MPFR_RNDN)) << describe(v);
    }
  }
  // Integer ties go to the even neighbour.
  const std::pair<double, std::int64_t> ties[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-2.5, -2}, {187.5, 188}};
  for (const auto& [v, want] : ties) EXPECT_EQ(Extended::fromDouble(v).roundToInt64(), want) << v;
  // The float conversions that enter every computation are exact.
  for (float f : {0.1f, -3.0f, 1e-45f, 3.4028235e38f, -0.0f})
    EXPECT_TRUE(SameFloat(Extended::fromFloat(f).toFloat(), f));
}

TEST(ExtendedArithmetic, FailuresRaiseTheArithmeticErrors) {
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const Extended one = Extended::fromInt(1), zero{};
  EXPECT_EQ(message([&] { (void)(one / zero); }), kDivisionByZero);
  EXPECT_EQ(message([&] { (void)sqrt(-one); }), kInvalidOperation);
  EXPECT_EQ(message([&] { (void)Extended::fromParts(false, 1, 63).roundToInt64(); }), kInvalidOperation);
  EXPECT_EQ(message([&] { (void)Extended::fromDouble(HUGE_VAL); }), kInvalidOperation);
  EXPECT_EQ(Extended::fromParts(true, 1, 63).roundToInt64(), INT64_MIN);
  EXPECT_TRUE(sqrt(-zero).isNegative());
}

// Random floats over the whole range: zeros, subnormals, huge and tiny
// values, both signs.
float randomFloat(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return (rng() & 1) ? -0.0f : 0.0f;
    case 1: {  // any bit pattern that is a finite float
      float f;
      do {
        const auto u = static_cast<std::uint32_t>(rng());
        std::memcpy(&f, &u, sizeof f);
      } while (!std::isfinite(f));
      return f;
    }
    case 2:  // subnormal
      return std::ldexp(static_cast<float>(rng() % (1u << 23)), -149) * ((rng() & 1) ? -1.0f : 1.0f);
    default: {  // the transform's range: samples / 32768 up to sums of 1024
      const float f = std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 40) - 48);
      return (rng() & 1) ? -f : f;
    }
  }
}

TEST(StoreSteps, MatchMpfrOnRandomInputs) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 300000; ++i) {
    const float a = randomFloat(rng), b = randomFloat(rng), c = randomFloat(rng), d = randomFloat(rng);
    // Products beyond double's range do not occur: keep the pair finite.
    if (!std::isfinite(static_cast<double>(a) * b - static_cast<double>(c) * d)) continue;
    ASSERT_TRUE(SameFloat(MulSubToFloat(a, b, c, d), oracle::mulAddToFloat(a, b, c, d, true)))
        << a << " " << b << " " << c << " " << d;
    ASSERT_TRUE(SameFloat(MulAddToFloat(a, b, c, d), oracle::mulAddToFloat(a, b, c, d, false)))
        << a << " " << b << " " << c << " " << d;
    ASSERT_TRUE(SameFloat(HypotToFloat(a, b), oracle::hypotToFloat(a, b))) << a << " " << b;
  }
}

TEST(StoreSteps, MatchMpfrNextToFloatTies) {
  std::mt19937_64 rng(18);
  int nearTies = 0;
  // a·b is a tie between two floats; c·d moves it by 2^-40 .. 2^-80 of its
  // size, on either side: the 64-bit rounding keeps or drops that move.
  for (int i = 0; i < 20000; ++i) {
    const float a = static_cast<float>(2 * (rng() % (1u << 11)) + 1 + (1u << 12));  // 13-bit odd
    const float b = std::ldexp(static_cast<float>(2 * (rng() % (1u << 11)) + 1 + (1u << 12)), -12);
    const float c = std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 40) - 90);
    const float d = (rng() & 1) ? 1.0f : -1.0f;
    ASSERT_TRUE(SameFloat(MulSubToFloat(a, b, c, d), oracle::mulAddToFloat(a, b, c, d, true)));
    ASSERT_TRUE(SameFloat(MulAddToFloat(a, b, c, d), oracle::mulAddToFloat(a, b, c, d, false)));
  }
  // Roots next to a tie: re = R (a float integer of 24 bits), im² ≈ R + 1/4,
  // so that re² + im² ≈ (R + 1/2)².
  for (int i = 0; i < 2000000 && nearTies < 3000; ++i) {
    const float im = std::ldexp(1.0f + static_cast<float>(rng() % (1u << 23)) * 0x1p-23f, 11);
    const double square = static_cast<double>(im) * im;
    const double R = std::nearbyint(square - 0.25);
    if (R < 0x1p23 || R >= 0x1p24 || std::fabs(square - 0.25 - R) > 0x1p-3) continue;
    ++nearTies;
    const float re = static_cast<float>(R);
    ASSERT_TRUE(SameFloat(HypotToFloat(re, im), oracle::hypotToFloat(re, im))) << re << " " << im;
    ASSERT_TRUE(SameFloat(HypotToFloat(-im, re), oracle::hypotToFloat(-im, re))) << re << " " << im;
  }
  EXPECT_GT(nearTies, 1000);
}

// The shortcut of the exact step for double results that are float ties
// (detail::exactMulAddToFloat) against the step done wholly in Extended and
// against MPFR: a·b a tie T between floats at every scale of the float
// range, c·d moving it by exactly half a unit of 64 bits (2^(E−64)), by a
// hair more or less, by less than the double keeps and by nothing, on
// either side.
TEST(StoreSteps, TieShortcutIsTheExtendedStep) {
  std::mt19937_64 rng(19);
  int ties = 0;
  for (int i = 0; i < 200000; ++i) {
    // a·b: odd 12-bit times odd 13-bit numbers have 24 or 25 bits; keep the
    // 25-bit ones (ties), scaled anywhere in the normal floats.
    const std::uint32_t ma = 2 * (rng() % (1u << 10)) + 1 + (1u << 11);
    const std::uint32_t mb = 2 * (rng() % (1u << 11)) + 1 + (1u << 12);
    const std::uint64_t m = std::uint64_t{ma} * mb;
    if (m < (std::uint64_t{1} << 24)) continue;
    const int scale = static_cast<int>(rng() % 254) - 127;  // T from 2^-126 to 2^128
    const int ea = scale / 2, eb = scale - scale / 2;
    const float a = std::ldexp(static_cast<float>(ma), ea - 11) * ((rng() & 1) ? -1.0f : 1.0f);
    const float b = std::ldexp(static_cast<float>(mb), eb - 12);
    const double T = static_cast<double>(a) * b;
    if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(T) < 0x1p-126 || std::fabs(T) >= 0x1p128) continue;
    ASSERT_TRUE(detail::needsExactRounding(T));
    const int E = std::ilogb(T);
    // c·d = ±2^(E−64) × (1, 1 ± 2^-k, or a random 24-bit fraction), or tiny.
    float c;
    switch (rng() % 5) {
      case 0:
        c = std::ldexp(1.0f, E - 64);
        break;
      case 1:
        c = std::ldexp(1.0f + std::ldexp(1.0f, -1 - static_cast<int>(rng() % 23)), E - 64);
        break;
      case 2:
        c = std::ldexp(1.0f - std::ldexp(1.0f, -1 - static_cast<int>(rng() % 23)), E - 64);
        break;
      case 3:
        c = std::ldexp(static_cast<float>(rng() % (1u << 24)), E - 64 - 24 + static_cast<int>(rng() % 16));
        break;
      default:
        c = std::ldexp(1.0f, E - 64 - static_cast<int>(rng() % 20));
    }
    // Keep c a normal float: split its scale with d where needed.
    float d = (rng() & 1) ? 1.0f : -1.0f;
    if (E - 64 < -120) {
      c = std::ldexp(c, 60);
      d = std::ldexp(d, -60);
    }
    ++ties;
    for (bool subtract : {true, false}) {
      const float want = detail::extendedMulAddToFloat(a, b, c, d, subtract);
      ASSERT_TRUE(SameFloat(detail::exactMulAddToFloat(a, b, c, d, subtract), want))
          << std::hexfloat << a << " " << b << " " << c << " " << d << " " << subtract;
      ASSERT_TRUE(SameFloat(subtract ? MulSubToFloat(a, b, c, d) : MulAddToFloat(a, b, c, d), want));
      if (i % 8 == 0) {
        ASSERT_TRUE(SameFloat(oracle::mulAddToFloat(a, b, c, d, subtract), want));
      }
    }
  }
  EXPECT_GT(ties, 50000);
  // The tie halfway between FLT_MAX and 2^128 (18631 · 1801 = 2^25 − 1),
  // moved either way: FLT_MAX or infinity.
  const float a = 18631.0f * 0x1p52f, b = 1801.0f * 0x1p51f;
  for (float c : {0x1p63f, 0x1.000002p63f, 0x1.fffffep62f, 0x1p40f, 0.0f}) {
    for (float d : {1.0f, -1.0f}) {
      for (bool subtract : {true, false}) {
        const float want = detail::extendedMulAddToFloat(a, b, c, d, subtract);
        EXPECT_TRUE(SameFloat(detail::exactMulAddToFloat(a, b, c, d, subtract), want)) << c << " " << d;
        EXPECT_TRUE(SameFloat(detail::exactMulAddToFloat(-a, b, c, d, subtract),
                              detail::extendedMulAddToFloat(-a, b, c, d, subtract)))
            << c << " " << d;
        EXPECT_TRUE(SameFloat(oracle::mulAddToFloat(a, b, c, d, subtract), want));
      }
    }
  }
  EXPECT_EQ(detail::exactMulAddToFloat(a, b, 0x1.000002p63f, 1.0f, false), INFINITY);
  EXPECT_EQ(detail::exactMulAddToFloat(a, b, 0x1.000002p63f, 1.0f, true), FLT_MAX);
}

// Inputs on which the same formula computed in double (rounded to 53 bits,
// then to float) or rounded straight to float differs from the 64-bit
// computation. The expected values agree with MPFR (checked below) and with
// the x87 unit (x87_reference_test).
struct DifferingCase {
  const char* name;
  float a, b, c, d;  // a·b − c·d, or the root of a² + b² when c is NaN
  float want;
  float naive;  // what the shortcut gives instead
};

const DifferingCase kDifferingCases[] = {
    // a·b = 3 + 3·2^-23 is a tie between 3 + 2^-22 and 3 + 2^-21.
    {"tie minus 2^-55: double drops the move", 3.0f, 1.0f + 0x1p-23f, 0x1p-55f, 1.0f, 0x1.800002p+1f, 0x1.800004p+1f},
    {"tie minus 2^-62: one unit of 64 bits, kept", 3.0f, 1.0f + 0x1p-23f, 0x1p-62f, 1.0f, 0x1.800002p+1f,
     0x1.800004p+1f},
    // Half a unit of 64 bits: the 64-bit rounding makes it a tie, which goes
    // to even; rounding the exact value straight to float would go down.
    {"tie minus 2^-63: becomes a tie at 64 bits", 3.0f, 1.0f + 0x1p-23f, 0x1p-63f, 1.0f, 0x1.800004p+1f,
     0x1.800002p+1f},
    // Roots within a hair of a tie between two floats.
    {"root just below a tie", 0x1.c00a9ap+23f, 0x1.def44cp+11f, NAN, 0, 0x1.c00a9ap+23f, 0x1.c00a9cp+23f},
    {"root just below a tie (2)", 0x1.ec17b2p+23f, 0x1.f5f296p+11f, NAN, 0, 0x1.ec17b2p+23f, 0x1.ec17b4p+23f},
    {"root just above a tie", 0x1.023eap+23f, 0x1.6b9f56p+11f, NAN, 0, 0x1.023ea2p+23f, 0x1.023eap+23f},
    {"root just above a tie (2)", 0x1.9f6744p+23f, 0x1.cd2df4p+11f, NAN, 0, 0x1.9f6746p+23f, 0x1.9f6744p+23f},
};

TEST(StoreSteps, InputsWhereAShortcutDiffers) {
  for (const DifferingCase& t : kDifferingCases) {
    SCOPED_TRACE(t.name);
    const bool root = std::isnan(t.c);
    const float got = root ? HypotToFloat(t.a, t.b) : MulSubToFloat(t.a, t.b, t.c, t.d);
    const float mpfr = root ? oracle::hypotToFloat(t.a, t.b) : oracle::mulAddToFloat(t.a, t.b, t.c, t.d, true);
    EXPECT_TRUE(SameFloat(got, t.want));
    EXPECT_TRUE(SameFloat(mpfr, t.want));
    // The shortcut really differs here: the case is worth keeping.
    if (root) {
      EXPECT_TRUE(SameFloat(
          static_cast<float>(std::sqrt(static_cast<double>(t.a) * t.a + static_cast<double>(t.b) * t.b)), t.naive));
    } else if (t.c >= 0x1p-62f) {
      EXPECT_TRUE(
          SameFloat(static_cast<float>(static_cast<double>(t.a) * t.b - static_cast<double>(t.c) * t.d), t.naive));
    } else {
      Mp x, y, p;  // the exact value, rounded once, straight to float
      oracle::set(x, t.a);
      oracle::set(y, t.b);
      Mp exact(200);
      mpfr_mul(exact.get(), x.get(), y.get(), MPFR_RNDN);
      oracle::set(x, t.c);
      oracle::set(y, t.d);
      mpfr_mul(p.get(), x.get(), y.get(), MPFR_RNDN);
      mpfr_sub(exact.get(), exact.get(), p.get(), MPFR_RNDN);
      EXPECT_TRUE(SameFloat(oracle::toFloat(exact), t.naive));
    }
  }
}

}  // namespace
}  // namespace vorblin
