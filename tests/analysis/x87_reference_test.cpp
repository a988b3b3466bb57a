// On x86-64, the x87 unit computes with a 64-bit significand natively: the
// transform and the magnitudes written in long double are a second,
// independent reference for the portable arithmetic, bit for bit.
#include "analysis/x87_reference.h"

#if VORBLIN_HAVE_X87

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "analysis/block_analysis.h"
#include "analysis/extended.h"
#include "analysis/fft.h"

namespace vorblin {
namespace {

using namespace x87;

// Compares representations rather than values, so +0 and -0 count as different, which EXPECT_EQ on
// floats would let pass.
bool sameBits(const float* a, const float* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

TEST(X87Reference, StageConstantsAreTheX87Values) {
  for (int log2H = 0; log2H <= 14; ++log2H) {
    const ext H = std::ldexp(1.0L, log2H);
    // The angle is rounded to float before the cosine and sine are taken, and that order shows in
    // the constants: for H = 1 the float nearest pi lies slightly above it, so s is about 8.7e-8
    // instead of 0.
    const float a = store(kPi / H);
    const StageAngle& t = StageAngleFor(log2H);
    EXPECT_EQ(t.a, a) << "H = 2^" << log2H;
    EXPECT_EQ(t.c, store(std::cos(static_cast<ext>(a)))) << "H = 2^" << log2H;
    EXPECT_EQ(t.s, store(-std::sin(static_cast<ext>(a)))) << "H = 2^" << log2H;
  }
}

// Random blocks as the analysis sees them (512 samples, 512 zeros) of
// several kinds: full scale, quiet, sparse clicks, tones with noise.
SampleBuffer randomBlock(std::mt19937& rng, int kind) {
  // Kind 2 needs the zeros here as well, because the loop below leaves its samples untouched.
  SampleBuffer b{};
  std::uniform_int_distribution<int> full(-32768, 32767), quiet(-3, 3), where(0, kBlockSamples - 1);
  std::normal_distribution<double> noise(0.0, 300.0);
  const double f = std::uniform_real_distribution<double>(0.0, 0.5)(rng);
  for (int i = 0; i < kBlockSamples; ++i) {
    switch (kind) {
      case 0:
        b[i] = static_cast<Sample>(full(rng));
        break;
      case 1:
        b[i] = static_cast<Sample>(quiet(rng));
        break;
      case 2:
        break;
      default: {
        const double v = 12000.0 * std::cos(2 * M_PI * f * i) + noise(rng);
        b[i] = static_cast<Sample>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
      }
    }
  }
  if (kind == 2)
    for (int c = 0; c < 5; ++c) b[where(rng)] = static_cast<Sample>(full(rng));
  return b;
}

TEST(X87Reference, BlockAnalysisIsTheX87ResultOnRandomBlocks) {
  std::mt19937 rng(42);
  // Kept across all blocks, so anything one analysis leaves behind that affects the next shows up
  // as a mismatch.
  BlockSpectrum st;
  for (int block = 0; block < 400; ++block) {
    const SampleBuffer samples = randomBlock(rng, block % 4);
    std::array<float, kTransformLength> re{}, im{};
    for (int i = 0; i < kTransformLength; ++i) re[i] = store(static_cast<ext>(samples[i]) / 32768.0L);
    x87Transform(re.data(), im.data(), kTransformLength);
    MagnitudeArray want{};
    // Bin 0 has no magnitude: want[0] belongs to bin 1.
    for (int k = 1; k <= kMagnitudeCount; ++k) want[k - 1] = x87Magnitude(re[k], im[k]);

    AnalyseBuffer(st, samples);
    ASSERT_TRUE(sameBits(st.ReBuf.data(), re.data(), re.size())) << "block " << block;
    ASSERT_TRUE(sameBits(st.ImBuf.data(), im.data(), im.size())) << "block " << block;
    ASSERT_TRUE(sameBits(st.Magnitude.data(), want.data(), want.size())) << "block " << block;
  }
}

TEST(X87Reference, TransformIsTheX87ResultForEveryLengthWithComplexInput) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  // 32768 is the largest power of two that the std::uint16_t length can carry; 65536 would become
  // 0. At n = 1 the reference runs no stage and no swap, so the input must come back unchanged.
  for (int n = 1; n <= 32768; n *= 2) {
    std::vector<float> re(n), im(n);
    for (int i = 0; i < n; ++i) {
      re[i] = value(rng);
      im[i] = value(rng);
    }
    // Copied before either call, since both transforms overwrite their input.
    std::vector<float> wantRe = re, wantIm = im;
    x87Transform(wantRe.data(), wantIm.data(), n);
    ComputeFFT(re.data(), im.data(), static_cast<std::uint16_t>(n));
    EXPECT_TRUE(sameBits(re.data(), wantRe.data(), re.size())) << "N = " << n;
    EXPECT_TRUE(sameBits(im.data(), wantIm.data(), im.size())) << "N = " << n;
  }
}

TEST(X87Reference, StoreStepsAreTheX87ResultOnRandomAndTieInputs) {
  std::mt19937_64 rng(3);
  auto randomFloat = [&] {
    // An integer below 2^24 is exact in a float. The remainder becomes an int before 70 is
    // subtracted, as the unsigned difference would wrap.
    const float f = std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 60) - 70);
    return (rng() & 1) ? -f : f;
  };
  for (int i = 0; i < 200000; ++i) {
    float a = randomFloat(), b = randomFloat(), c = randomFloat(), d = randomFloat();
    if (i % 2) {  // a·b a tie between floats, c·d a small move off it
      // Both factors are odd 13-bit integers, b scaled by 2^-12. A product below 2^25 falls midway
      // between two floats: 4097 * 4097 = 16785409 lies between 16785408 and 16785410. With c
      // below 2^-27 and d below 2^13, c·d stays under 2^-14, too little to reach a neighbouring
      // float but enough to decide the tie, unless the 64-bit sum loses it.
      a = static_cast<float>(2 * (rng() % 2048) + 4097);
      b = std::ldexp(static_cast<float>(2 * (rng() % 2048) + 4097), -12);
      c = std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 40) - 90);
    }
    // Widened before multiplying: a product of two 24-bit significands needs at most 48 bits, so
    // it is exact and only the sum and the store round.
    const ext A = a, B = b, C = c, D = d;
    ASSERT_EQ(MulSubToFloat(a, b, c, d), store(A * B - C * D)) << a << " " << b << " " << c << " " << d;
    ASSERT_EQ(MulAddToFloat(a, b, c, d), store(A * B + C * D)) << a << " " << b << " " << c << " " << d;
    ASSERT_EQ(HypotToFloat(a, b), x87Magnitude(a, b)) << a << " " << b;
  }
  // The cases where a double shortcut differs (extended_test) agree with x87.
  EXPECT_EQ(MulSubToFloat(3.0f, 1.0f + 0x1p-23f, 0x1p-55f, 1.0f), store(3.0L * (1.0L + 0x1p-23L) - 0x1p-55L));
  // The product is 3 + 1.5 * 2^-22, a tie between floats. Taking off 2^-55 survives in 64 bits and
  // gives 3 + 2^-22; 2^-63 is half a unit there and rounds away, so the tie goes to the even 3 +
  // 2^-21.
  EXPECT_EQ(MulSubToFloat(3.0f, 1.0f + 0x1p-23f, 0x1p-63f, 1.0f), store(3.0L * (1.0L + 0x1p-23L) - 0x1p-63L));
  EXPECT_EQ(HypotToFloat(0x1.c00a9ap+23f, 0x1.def44cp+11f), x87Magnitude(0x1.c00a9ap+23f, 0x1.def44cp+11f));
  EXPECT_EQ(HypotToFloat(0x1.023eap+23f, 0x1.6b9f56p+11f), x87Magnitude(0x1.023eap+23f, 0x1.6b9f56p+11f));
}

}  // namespace
}  // namespace vorblin

#endif
