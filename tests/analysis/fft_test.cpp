/*
 * Runs the in-place transform on small real and imaginary arrays and compares the spectrum left in
 * them with known values. Length 8 is driven by a table of cases, lengths 1, 2 and 1024 by tests
 * of their own. The remaining tests cover which lengths are accepted and how many cells the array
 * fill writes.
 */
#include "analysis/fft.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vorblin {
namespace {

struct Bin {
  int k;
  float re;
  float im;
};

// A case may list only some bins. Those left out, such as bin 5 of the ramp, are not checked.
struct FftCase {
  const char* name;
  std::vector<float> input;  // real parts; imaginary parts zero
  std::vector<Bin> expected;
};

// Bit-exact single-precision results of the transform with its fixed rounding
// points; e.g. bin 2 of the impulse in cell 1 is not (0, -1) because the
// cosine is taken of the single-precision angle 1.5707964.
const FftCase kEightPointCases[] = {
    {"constant",
     {1, 1, 1, 1, 1, 1, 1, 1},
     {{0, 8, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}}},
    {"impulse_at_0",
     {1, 0, 0, 0, 0, 0, 0, 0},
     {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {6, 1, 0}, {7, 1, 0}}},
    {"impulse_at_1",
     {0, 1, 0, 0, 0, 0, 0, 0},
     {{1, 0.70710677f, -0.70710677f},
      {2, -4.371139e-8f, -1.0f},
      {3, -0.7071068f, -0.7071067f},
      {4, -1.0f, 0.0f},
      {6, 4.371139e-8f, 1.0f},
      {7, 0.7071068f, 0.7071067f}}},
    {"ramp",
     {0, 1, 2, 3, 4, 5, 6, 7},
     {{0, 28, 0},
      {1, -4, 9.656854f},
      {2, -3.9999998f, 4},
      {3, -3.9999995f, 1.6568539f},
      {4, -4, 0},
      {6, -4, -4},
      {7, -4.0000005f, -9.656854f}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of FftCase.
void PrintTo(const FftCase& c, std::ostream* os) { *os << c.name; }

class EightPoint : public ::testing::TestWithParam<FftCase> {};

TEST_P(EightPoint, MatchesToTheLastBit) {
  const FftCase& c = GetParam();
  std::array<float, 8> re{}, im{};
  // The input may hold at most eight values, as the copy has no bounds check.
  std::copy(c.input.begin(), c.input.end(), re.begin());
  ComputeFFT(re.data(), im.data(), 8);
  for (const Bin& b : c.expected) {
    // Equality is exact except that 0 and -0 compare equal, so the sign of a zero is not tested.
    EXPECT_EQ(re[b.k], b.re) << "Re of bin " << b.k;
    EXPECT_EQ(im[b.k], b.im) << "Im of bin " << b.k;
  }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fft, EightPoint, ::testing::ValuesIn(kEightPointCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fft, TwoPointsGiveSumAndDifferenceRoundedToSingle) {
  // 1 + 2^-30 is not a float: the sum and difference are rounded when stored.
  float re[2] = {1.0f, 0x1p-30f};
  float im[2] = {-3.5f, 0.25f};
  ComputeFFT(re, im, 2);
  // Floats just above 1 are 2^-23 apart and just below it 2^-24, so both results round to 1.
  EXPECT_EQ(re[0], static_cast<float>(1.0L + 0x1p-30L));
  EXPECT_EQ(re[1], static_cast<float>(1.0L - 0x1p-30L));
  EXPECT_EQ(im[0], -3.25f);
  EXPECT_EQ(im[1], -3.75f);
}

TEST(Fft, OnePointLeavesBothArraysUnchanged) {
  float re[1] = {0.1f};
  float im[1] = {-7.0f};
  ComputeFFT(re, im, 1);
  EXPECT_EQ(re[0], 0.1f);
  EXPECT_EQ(im[0], -7.0f);
}

TEST(Fft, ImpulseAt1024PointsFollowsTheUnitCircle) {
  std::vector<float> re(1024, 0.0f), im(1024, 0.0f);
  // An impulse in cell 1 turns bin k into (cos a, -sin a) with a = 2πk/1024; bin 256 is a quarter
  // turn, near (0, -1).
  re[1] = 1.0f;
  ComputeFFT(re.data(), im.data(), 1024);
  EXPECT_EQ(re[256], -4.371139e-8f);
  EXPECT_EQ(im[256], -1.0f);
  EXPECT_EQ(re[512], -1.0f);
  EXPECT_EQ(im[512], 0.0f);
  EXPECT_EQ(re[768], 4.371139e-8f);
  EXPECT_EQ(im[768], 1.0f);
  for (int k = 0; k < 1024; ++k) {
    const long double angle = 2.0L * 3.14159265358979323846L * k / 1024.0L;
    EXPECT_NEAR(re[k], static_cast<double>(std::cos(angle)), 2e-7) << "bin " << k;
    EXPECT_NEAR(im[k], static_cast<double>(-std::sin(angle)), 2e-7) << "bin " << k;
  }
}

TEST(Fft, RejectsLengthsThatAreNotPowersOfTwo) {
  // The arrays are as long as the largest length tried.
  std::vector<float> re(65535, 1.0f), im(65535, 0.0f);
  for (std::uint16_t n : {0, 3, 6, 1000, 1023, 1025, 65535}) {
    EXPECT_THROW(ComputeFFT(re.data(), im.data(), n), std::invalid_argument) << n;
  }
  // Had a transform run, cell 0 would hold the sum of n ones, for example 3 for n = 3.
  EXPECT_EQ(re[0], 1.0f) << "a rejected length must leave the data alone";
  // The counter needs more than 16 bits: it ends the loop at 65536, which would wrap to 0 in a
  // uint16_t and never stop.
  for (std::uint32_t n = 1; n <= 32768; n *= 2) EXPECT_TRUE(IsTransformLength(n)) << n;
}

TEST(FillArray, WritesExactlyCountCells) {
  // The extra cell past the 1024 filled ones shows an overrun.
  std::vector<float> a(1025, 3.0f);
  FillArray(a.data(), 0, 0.0f);
  FillArray(a.data(), -5, 0.0f);
  EXPECT_EQ(a[0], 3.0f);
  FillArray(a.data(), 1024, 0.0f);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(a[i], 0.0f) << i;
  EXPECT_EQ(a[1024], 3.0f);
}

}  // namespace
}  // namespace vorblin
