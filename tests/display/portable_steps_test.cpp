// The spectrogram level by thresholds and the time scale's divisions,
// checked against GNU MPFR on every platform and, on x86-64, against the
// x87 unit's own logarithm and divisions.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "analysis/extended.h"
#include "analysis/mpfr_oracle.h"
#include "analysis/x87_reference.h"
#include "display/scales.h"
#include "display/waterfall.h"
#include "support/offered_rates.h"

namespace vorblin {
namespace {

using oracle::Mp;

// round(log10(p + 0.001) × LevelScale) with each step rounded to 64 bits
// (0.001 as its nearest 64-bit value); p is exact.
long mpfrRawLevel(double p) {
  Mp x, c, l;
  mpfr_set_d(x.get(), p, MPFR_RNDN);
  mpfr_set_str(c.get(), "0.001", 10, MPFR_RNDN);
  mpfr_add(x.get(), x.get(), c.get(), MPFR_RNDN);
  mpfr_log10(l.get(), x.get(), MPFR_RNDN);
  mpfr_mul_d(l.get(), l.get(), LevelScale, MPFR_RNDN);
  mpfr_rint(l.get(), l.get(), MPFR_RNDN);
  return mpfr_get_si(l.get(), MPFR_RNDN);
}

TEST(LevelThresholds, EachIsTheFirstProductOfItsLevel) {
  for (int j = 1; j <= 255; ++j) {
    const double t = LevelThreshold(j);
    if (j > 1) {
      ASSERT_LT(LevelThreshold(j - 1), t) << j;
    }
    EXPECT_GE(mpfrRawLevel(t), j) << "level " << j;
    EXPECT_LT(mpfrRawLevel(std::nextafter(t, 0.0)), j) << "level " << j;
  }
}

TEST(LevelThresholds, LevelsOfFloatProductsNextToEachThreshold) {
  for (int j = 1; j <= 255; ++j) {
    const double t = LevelThreshold(j);
    // At the start-up sensitivity (0.5, exact) and at 1: the float products
    // just below and at or above the threshold.
    for (float s : {1.0f, 0.5f}) {
      const float above = static_cast<float>(t / s) >= t / s ? static_cast<float>(t / s)
                                                             : std::nextafter(static_cast<float>(t / s), INFINITY);
      const float below = std::nextafter(above, 0.0f);
      EXPECT_EQ(SpectrogramLevel(above, s), j) << "level " << j << " s " << s;
      EXPECT_EQ(SpectrogramLevel(below, s), j - 1) << "level " << j << " s " << s;
    }
  }
}

TEST(LevelThresholds, ProductsWithoutAFiniteLogarithmRaiseAnError) {
  // The float products either side of where m·s + 0.001 turns negative.
  const double start = LevelThreshold(0);
  float first = static_cast<float>(start);
  if (first < start) first = std::nextafter(first, INFINITY);
  EXPECT_EQ(SpectrogramLevel(first, 1.0f), 0);
  EXPECT_THROW(SpectrogramLevel(std::nextafter(first, -INFINITY), 1.0f), Error);
  for (float m : {-0.0011f, -1.0f, NAN, INFINITY}) EXPECT_THROW(SpectrogramLevel(m, 1.0f), Error) << m;
  EXPECT_THROW(SpectrogramLevel(INFINITY, 0.0f), Error);
  EXPECT_EQ(SpectrogramLevel(-0.0009f, 1.0f), 0);
}

// Tick rows inside the time scale: i / (1024 / rate), each quotient rounded
// to 64 bits, then to the nearest row, ties to even.
std::set<int> mpfrTickRows(uint32_t rate) {
  std::set<int> rows;
  Mp q, y;
  mpfr_set_ui(q.get(), 1024, MPFR_RNDN);
  mpfr_div_ui(q.get(), q.get(), rate, MPFR_RNDN);
  for (unsigned i = 0; i <= 100; ++i) {
    mpfr_ui_div(y.get(), i, q.get(), MPFR_RNDN);
    mpfr_rint(y.get(), y.get(), MPFR_RNDN);
    const long row = mpfr_get_si(y.get(), MPFR_RNDN);
    if (row < kSpectrogramHeight) rows.insert(static_cast<int>(row));
  }
  return rows;
}

std::set<int> drawnTickRows(Surface& scale, uint32_t rate) {
  DrawTimeScale(scale, rate);
  std::set<int> rows;
  for (int y = 0; y < kSpectrogramHeight; ++y)
    if (scale.pixel(4, y) == kBlack) rows.insert(y);
  return rows;
}

std::vector<uint32_t> manyRates() {
  std::vector<uint32_t> rates;
  for (const auto& offered : test_support::offeredRates()) rates.push_back(offered.rate);
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) rates.push_back(1 + rng() % 400000);
  // Odd multiples of 64: tick i lands on an exact half i × rate / 1024 when
  // i is 8 more than a multiple of 16.
  for (uint32_t r = 64; r <= 400000; r += 128) rates.push_back(r);
  for (uint32_t r : {1u, 2u, 3u, 7u, 1000u, 1023u, 1025u, 4294967295u}) rates.push_back(r);
  return rates;
}

TEST(TimeScale, TickRowsMatchMpfrForManyRates) {
  Surface scale(kTimeScaleWidth, kSpectrogramHeight);
  for (uint32_t rate : manyRates()) ASSERT_EQ(drawnTickRows(scale, rate), mpfrTickRows(rate)) << rate;
}

#if VORBLIN_HAVE_X87

using x87::x87Level;

TEST(LevelThresholds, TableIsTheX87Level) {
  // At each threshold and the doubles next to it, through the x87 logarithm.
  for (int j = 1; j <= 255; ++j) {
    const double t = LevelThreshold(j);
    const long double lt = t, below = std::nextafter(t, 0.0);
    EXPECT_GE(std::llrint(std::log10(lt + 0.001L) * static_cast<long double>(LevelScale)), j) << j;
    EXPECT_LT(std::llrint(std::log10(below + 0.001L) * static_cast<long double>(LevelScale)), j) << j;
  }
  const long double start = LevelThreshold(0);
  EXPECT_GT(start + 0.001L, 0.0L);
  EXPECT_LE(static_cast<long double>(std::nextafter(LevelThreshold(0), -1.0)) + 0.001L, 0.0L);
  // Random magnitudes and sensitivities over the whole range of levels.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> exponent(-12.0f, 12.0f);
  std::uniform_int_distribution<int> position(1, 200);
  for (int i = 0; i < 200000; ++i) {
    const float m = std::exp2(exponent(rng)), s = static_cast<float>(position(rng)) / 10.0f;
    ASSERT_EQ(SpectrogramLevel(m, s), x87Level(m, s)) << m << " x " << s;
  }
}

TEST(TimeScale, TickRowsMatchTheX87Divisions) {
  Surface scale(kTimeScaleWidth, kSpectrogramHeight);
  for (uint32_t rate : manyRates()) {
    std::set<int> want;
    const long double q = 1024.0L / static_cast<long double>(rate);
    for (int i = 0; i <= 100; ++i) {
      const long long row = std::llrint(static_cast<long double>(i) / q);
      if (row < kSpectrogramHeight) want.insert(static_cast<int>(row));
    }
    ASSERT_EQ(drawnTickRows(scale, rate), want) << rate;
  }
}

#endif

}  // namespace
}  // namespace vorblin
