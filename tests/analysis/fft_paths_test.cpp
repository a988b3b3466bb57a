// The transform's shortcuts against the scalar transform they must
// reproduce bit for bit: the butterflies for real data (float products),
// those with the twiddle (1, +0) or a zero twiddle part, the test of the
// differences that replaces the range test of every double result, the
// last three stages done together with the bit reversal, and the fallbacks
// of each. Every length from 1 to 32768, both vector paths, and the three
// ways of taking Im; random inputs and adversarial ones: zeros of both
// signs, subnormal and tiny values, values near the top of the float range,
// infinities and NaNs, and inputs with short significands (many float ties).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/extended.h"
#include "analysis/extended_lanes.h"
#include "analysis/fft.h"
#include "analysis/fft_butterflies.h"
#include "core/cpu_features.h"
#include "reference_transform.h"
#include "support/same_float.h"

namespace vorblin {
namespace {

using test_support::bitsOf;
using test_support::referenceTransform;
using test_support::referenceTwiddles;
using test_support::SameFloat;

struct Outcome {
  std::vector<float> re, im;
  std::string error;
};

Outcome referenceOutcome(std::vector<float> re, std::vector<float> im) {
  Outcome o;
  try {
    referenceTransform(re.data(), im.data(), static_cast<std::int32_t>(re.size()));
  } catch (const Error& e) {
    o.error = e.what();
  }
  o.re = std::move(re);
  o.im = std::move(im);
  return o;
}

const char* nameOf(detail::Lanes lanes) { return lanes == detail::Lanes::Baseline ? "baseline" : "widest"; }
const char* nameOf(detail::Imaginary im) {
  switch (im) {
    case detail::Imaginary::Read:
      return "Im read";
    case detail::Imaginary::ReadAsComplex:
      return "Im read, complex butterflies only";
    case detail::Imaginary::Zero:
      return "Im not read";
  }
  return "?";
}

::testing::AssertionResult same(const Outcome& got, const Outcome& want, const std::string& path) {
  if (got.error != want.error)
    return ::testing::AssertionFailure() << path << ": error \"" << got.error << "\", want \"" << want.error << "\"";
  if (!want.error.empty()) return ::testing::AssertionSuccess();
  for (std::size_t k = 0; k < want.re.size(); ++k) {
    if (bitsOf(got.re[k]) != bitsOf(want.re[k]) || bitsOf(got.im[k]) != bitsOf(want.im[k]))
      return ::testing::AssertionFailure()
             << path << ": bin " << k << " of " << want.re.size() << ": got (" << std::hexfloat << got.re[k] << ", "
             << got.im[k] << "), want (" << want.re[k] << ", " << want.im[k] << ")";
  }
  return ::testing::AssertionSuccess();
}

// Every path against the reference: both lanes; Im read (with and without
// the butterflies for real data) and, where every Im cell is +0, not read
// at all (the cells then start as NaNs, which must not matter), through
// detail::ComputeFFT and the public entry points.
::testing::AssertionResult EveryPathMatches(const std::vector<float>& re, const std::vector<float>& im) {
  const Outcome want = referenceOutcome(re, im);
  bool real = true;
  for (float v : im) real = real && bitsOf(v) == 0;
  const auto n = static_cast<std::uint16_t>(re.size());
  for (detail::Lanes lanes : {detail::Lanes::Baseline, detail::Lanes::Widest}) {
    for (detail::Imaginary how : {detail::Imaginary::Read, detail::Imaginary::ReadAsComplex, detail::Imaginary::Zero}) {
      if (how == detail::Imaginary::Zero && !real) continue;
      Outcome got;
      got.re = re;
      got.im = how == detail::Imaginary::Zero ? std::vector<float>(im.size(), std::nanf("")) : im;
      try {
        detail::ComputeFFT(got.re.data(), got.im.data(), n, lanes, how);
      } catch (const Error& e) {
        got.error = e.what();
      }
      auto r = same(got, want, std::string(nameOf(lanes)) + ", " + nameOf(how));
      if (!r) return r;
    }
  }
  Outcome got;
  got.re = re;
  got.im = im;
  try {
    ComputeFFT(got.re.data(), got.im.data(), n);
  } catch (const Error& e) {
    got.error = e.what();
  }
  if (auto r = same(got, want, "ComputeFFT"); !r) return r;
  if (real) {
    got.re = re;
    got.im.assign(im.size(), -1.0f);
    got.error.clear();
    try {
      ComputeRealFFT(got.re.data(), got.im.data(), n);
    } catch (const Error& e) {
      got.error = e.what();
    }
    if (auto r = same(got, want, "ComputeRealFFT"); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

TEST(FftPaths, TwiddleTablesHoldWhatTheShortcutsNeed) {
  for (int log2H = 0; log2H <= 14; ++log2H) {
    const auto t = referenceTwiddles(log2H);
    EXPECT_EQ(bitsOf(t[0].first), bitsOf(1.0f)) << log2H;
    EXPECT_EQ(bitsOf(t[0].second), 0u) << "offset 0 is (1, +0), H = 2^" << log2H;
    for (const auto& [ur, ui] : t) {
      ASSERT_TRUE(lanes::IsProductTwiddle(ur)) << std::hexfloat << ur << ", H = 2^" << log2H;
      ASSERT_TRUE(lanes::IsProductTwiddle(ui)) << std::hexfloat << ui << ", H = 2^" << log2H;
    }
  }
  // The last three stages' twiddles as tailStages expects them: offset 2 of
  // half-span 4 has a zero real part, the others no zero part but offset 0's.
  const auto four = referenceTwiddles(2), two = referenceTwiddles(1);
  EXPECT_EQ(four[2].first, 0.0f);
  EXPECT_NE(four[2].second, 0.0f);
  for (const auto& u : {four[1], four[3], two[1]}) {
    EXPECT_NE(u.first, 0.0f);
    EXPECT_NE(u.second, 0.0f);
  }
  // A twiddle part outside the shortcut's conditions is recognised.
  EXPECT_FALSE(lanes::IsProductTwiddle(0x1p-51f));
  EXPECT_FALSE(lanes::IsProductTwiddle(2.5f));
  EXPECT_FALSE(lanes::IsProductTwiddle(INFINITY));
  EXPECT_FALSE(lanes::IsProductTwiddle(NAN));
  EXPECT_TRUE(lanes::IsProductTwiddle(-0.0f));
  EXPECT_TRUE(lanes::IsProductTwiddle(0x1p-50f));
}

// Inputs of many kinds, each a function filling Re and Im (Im untouched
// leaves it +0: real data).
struct Kind {
  const char* name;
  std::function<void(std::mt19937_64&, std::vector<float>&, std::vector<float>&)> fill;
};

float randomSign(std::mt19937_64& rng) { return (rng() & 1) ? -1.0f : 1.0f; }

// A float with a significand of 1..24 bits and an exponent in [lo, hi).
float randomFloat(std::mt19937_64& rng, int lo, int hi) {
  const int bits = 1 + static_cast<int>(rng() % 24);
  const float m = static_cast<float>((rng() % (1u << bits)) | 1u);
  return randomSign(rng) * std::ldexp(m, lo + static_cast<int>(rng() % static_cast<std::uint64_t>(hi - lo)) - bits);
}

std::vector<Kind> kinds() {
  return {
      {"samples (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         std::normal_distribution<double> noise(0.0, 3000.0);
         for (float& v : re)
           v = static_cast<float>(std::clamp(std::nearbyint(noise(rng)), -32768.0, 32767.0)) * 0x1p-15f;
       }},
      {"half a block of samples, half zeros (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         for (std::size_t i = 0; i < re.size() / 2; ++i)
           re[i] = static_cast<float>(static_cast<int>(rng() % 65536) - 32768) * 0x1p-15f;
       }},
      {"near silence (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         for (float& v : re) v = static_cast<float>(static_cast<int>(rng() % 5) - 2) * 0x1p-15f;
       }},
      {"short significands, many ties (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         for (float& v : re) v = randomSign(rng) * static_cast<float>(rng() % 16);
       }},
      {"zeros of both signs and tiny values (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         for (float& v : re) {
           switch (rng() % 4) {
             case 0:
               v = -0.0f;
               break;
             case 1:
               v = 0.0f;
               break;
             case 2:
               v = randomSign(rng) * std::ldexp(static_cast<float>(1 + rng() % 4), -149);
               break;
             default:
               v = randomFloat(rng, -140, -100);
           }
         }
       }},
      {"exponents of every size (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         for (float& v : re) v = randomFloat(rng, -149, 125);
       }},
      {"a few huge values (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         for (float& v : re) v = randomFloat(rng, -10, 10);
         re[rng() % re.size()] = randomSign(rng) * FLT_MAX * 0.75f;
       }},
      {"an infinity or a NaN (real)",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>&) {
         for (float& v : re) v = randomFloat(rng, -10, 10);
         re[rng() % re.size()] = (rng() & 1) ? std::numeric_limits<float>::quiet_NaN() : -INFINITY;
       }},
      {"complex samples",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = static_cast<float>(static_cast<int>(rng() % 65536) - 32768) * 0x1p-15f;
           im[i] = static_cast<float>(static_cast<int>(rng() % 65536) - 32768) * 0x1p-15f;
         }
       }},
      {"real data but one Im of -0",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (float& v : re) v = static_cast<float>(static_cast<int>(rng() % 7) - 3) * 0x1p-15f;
         im[rng() % im.size()] = -0.0f;
       }},
      {"complex zeros of both signs",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = (rng() % 3 == 0) ? randomSign(rng) * 0.5f : randomSign(rng) * 0.0f;
           im[i] = (rng() % 3 == 0) ? randomSign(rng) * 0.25f : randomSign(rng) * 0.0f;
         }
       }},
      {"complex, tiny and subnormal",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = randomFloat(rng, -149, -40);
           im[i] = randomFloat(rng, -149, -40);
         }
       }},
      {"complex, exponents of every size",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = randomFloat(rng, -149, 128);
           im[i] = randomFloat(rng, -149, 128);
         }
       }},
      {"complex, near the top of the range",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = randomFloat(rng, 110, 128);
           im[i] = randomFloat(rng, -20, 20);
         }
       }},
      {"complex, one value 2^-60 among ordinary ones",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = randomFloat(rng, -4, 4);
           im[i] = randomFloat(rng, -4, 4);
         }
         im[rng() % im.size()] = randomSign(rng) * 0x1p-60f;
       }},
      {"complex with an infinity",
       [](std::mt19937_64& rng, std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = randomFloat(rng, -4, 4);
           im[i] = randomFloat(rng, -4, 4);
         }
         im[rng() % im.size()] = INFINITY;
       }},
  };
}

TEST(FftPaths, EveryPathIsTheScalarTransformAtEveryLength) {
  std::mt19937_64 rng(101);
  for (int n = 1; n <= 32768; n *= 2) {
    for (const Kind& kind : kinds()) {
      const int blocks = n <= 256 ? 6 : n <= 4096 ? 2 : 1;
      for (int block = 0; block < blocks; ++block) {
        std::vector<float> re(n, 0.0f), im(n, 0.0f);
        kind.fill(rng, re, im);
        ASSERT_TRUE(EveryPathMatches(re, im)) << kind.name << ", N = " << n << ", block " << block;
      }
    }
  }
}

// The butterflies for real data, where d1 = ±0 or d1·u rounds to zero: the
// stored zero's sign depends on d1's, on the twiddle part's and on the
// other part's sign. Real inputs whose differences in the first stage are
// zeros of both signs, the smallest subnormals (products that round to ±0
// or to the smallest subnormal) and values in between, at the lengths
// where the first stage has every twiddle sign.
// Zeros stay zeros through sums, so their signs reach the output: inputs
// of only zeros and the smallest subnormals show every sign rule.
TEST(FftPaths, ZerosAndUnderflowKeepTheirSigns) {
  std::mt19937_64 rng(102);
  const float zeros[] = {0.0f, -0.0f};
  const float tiny[] = {0.0f, -0.0f, 0x1p-149f, -0x1p-149f, 0x1p-148f, -0x1p-148f, 3 * 0x1p-149f, 0x1p-126f};
  for (int n : {2, 4, 8, 16, 32, 64, 128, 256, 1024, 4096}) {
    for (int round = 0; round < (n <= 256 ? 200 : 10); ++round) {
      const bool onlyZeros = round % 2 == 0;
      const bool complex = round % 4 >= 2;
      std::vector<float> re(n), im(n, 0.0f);
      for (float& v : re) v = onlyZeros ? zeros[rng() % 2] : tiny[rng() % std::size(tiny)];
      if (complex)
        for (float& v : im) v = onlyZeros ? zeros[rng() % 2] : tiny[rng() % std::size(tiny)];
      // Mostly +0 with a few -0: longer runs of one sign.
      if (round % 8 == 1)
        for (float& v : re) v = (rng() % 8 == 0) ? -0.0f : 0.0f;
      ASSERT_TRUE(EveryPathMatches(re, im)) << "N = " << n << ", round " << round;
    }
  }
}

// ComputeFFT takes its input for real data only when every Im cell is +0:
// one other cell anywhere, even -0, is seen.
TEST(FftPaths, OneImCellThatIsNotPlusZeroIsSeenAnywhere) {
  std::mt19937_64 rng(106);
  for (int n : {16, 32, 64, 256}) {
    for (int p = 0; p < n; ++p) {
      std::vector<float> re(n), im(n, 0.0f);
      for (float& v : re) v = static_cast<float>(static_cast<int>(rng() % 9) - 4) * 0x1p-15f;
      im[p] = (p % 2) ? -0.0f : 0x1p-15f;
      ASSERT_TRUE(EveryPathMatches(re, im)) << "N = " << n << ", cell " << p;
    }
  }
}

// Cells that are nearly all equal: their differences in every stage are
// zero or a few units of a tiny last place, on both sides of the smallest
// difference the kernels take (2^-53), so that lanes in every position and
// stage take the fallback and others, next to them, do not.
TEST(FftPaths, TinyDifferencesTakeTheFallbackInEveryStage) {
  std::mt19937_64 rng(103);
  for (int n : {16, 64, 1024, 8192}) {
    for (float c : {0x1p-40f, 0x1p-30f, 0x1p-29f, 0x1p-20f}) {
      for (bool complex : {false, true}) {
        std::vector<float> re(n), im(n, 0.0f);
        const float unit = std::ldexp(1.0f, std::ilogb(c) - 23);
        for (int i = 0; i < n; ++i) {
          re[i] = c + static_cast<float>(static_cast<int>(rng() % 5) - 2) * unit;
          if (complex) im[i] = -c + static_cast<float>(static_cast<int>(rng() % 3) - 1) * unit;
        }
        ASSERT_TRUE(EveryPathMatches(re, im)) << "N = " << n << ", c = " << c << (complex ? ", complex" : ", real");
      }
    }
  }
}

// The complex products by the transform's twiddles (every table, every
// offset, both kernels) against the scalar steps on differences of every
// size, including those outside the kernels' range, zeros of both signs,
// ties and non-finite values (which must throw).
#if VORBLIN_HAVE_AVX2_LANES
bool processorHasAvx2FmaForTests() { return processorHasAvx2Fma(); }

__attribute__((target("avx2,fma"))) void eightLaneTwiddleProduct(const float* d1, const float* d2, const float* ur,
                                                                 const float* ui, float* re, float* im) {
  lanes::avx2::Twiddle8 w;
  for (int l = 0; l < 8; ++l) {
    w.ur[l] = ur[l];
    w.ui[l] = ui[l];
  }
  lanes::avx2::F8 r, i;
  lanes::avx2::TwiddleProductToFloat(lanes::avx2::load(d1), lanes::avx2::load(d2), w, r, i);
  lanes::avx2::store(re, r);
  lanes::avx2::store(im, i);
}
#endif

TEST(FftPaths, TwiddleProductsAreTheScalarStepsInEveryLane) {
  std::mt19937_64 rng(104);
  auto difference = [&]() -> float {
    switch (rng() % 8) {
      case 0:
        return randomSign(rng) * 0.0f;
      case 1:
        return randomFloat(rng, -149, -50);
      case 2:
        return randomFloat(rng, 120, 128);
      case 3:
        return randomSign(rng) * static_cast<float>(2 * (rng() % 2048) + 4097);  // ties with short twiddles
      default:
        return randomFloat(rng, -30, 30);
    }
  };
  for (int log2H = 0; log2H <= 14; ++log2H) {
    const auto t = referenceTwiddles(log2H);
    for (int round = 0; round < 4000; ++round) {
      float d1[8], d2[8], ur[8], ui[8];
      for (int l = 0; l < 8; ++l) {
        const auto& u = t[rng() % t.size()];
        ur[l] = u.first;
        ui[l] = u.second;
        d1[l] = difference();
        d2[l] = difference();
      }
      if (round % 50 == 0) d1[rng() % 8] = (rng() & 1) ? INFINITY : std::nanf("");
      bool finite = true;
      for (int l = 0; l < 8; ++l) finite = finite && std::isfinite(d1[l]) && std::isfinite(d2[l]);
      // Four lanes.
      for (int half = 0; half < 2; ++half) {
        bool halfFinite = true;
        for (int l = 4 * half; l < 4 * half + 4; ++l)
          halfFinite = halfFinite && std::isfinite(d1[l]) && std::isfinite(d2[l]);
        lanes::F4 re, im;
        const lanes::Twiddle4 w = lanes::widenTwiddles(lanes::load(ur + 4 * half), lanes::load(ui + 4 * half));
        if (!halfFinite) {
          EXPECT_THROW(lanes::TwiddleProductToFloat(lanes::load(d1 + 4 * half), lanes::load(d2 + 4 * half), w, re, im),
                       Error);
          continue;
        }
        lanes::TwiddleProductToFloat(lanes::load(d1 + 4 * half), lanes::load(d2 + 4 * half), w, re, im);
        for (int l = 0; l < 4; ++l) {
          const int k = 4 * half + l;
          ASSERT_TRUE(SameFloat(re[l], MulSubToFloat(d1[k], ur[k], d2[k], ui[k])))
              << std::hexfloat << d1[k] << " " << d2[k];
          ASSERT_TRUE(SameFloat(im[l], MulAddToFloat(d1[k], ui[k], d2[k], ur[k])))
              << std::hexfloat << d1[k] << " " << d2[k];
        }
      }
#if VORBLIN_HAVE_AVX2_LANES
      if (processorHasAvx2FmaForTests()) {
        float re[8], im[8];
        if (!finite) {
          EXPECT_THROW(eightLaneTwiddleProduct(d1, d2, ur, ui, re, im), Error);
          continue;
        }
        eightLaneTwiddleProduct(d1, d2, ur, ui, re, im);
        for (int l = 0; l < 8; ++l) {
          ASSERT_TRUE(SameFloat(re[l], MulSubToFloat(d1[l], ur[l], d2[l], ui[l]))) << "eight lanes, lane " << l;
          ASSERT_TRUE(SameFloat(im[l], MulAddToFloat(d1[l], ui[l], d2[l], ur[l]))) << "eight lanes, lane " << l;
        }
      }
#endif
    }
  }
}

// ---- The butterflies one by one ----

// One butterfly as the transform states it: the sums, and the products by
// (ur, ui) with MulSubToFloat and MulAddToFloat; false where they throw.
struct Butterfly {
  float aRe, aIm, bRe, bIm;
};
bool scalarButterfly(Butterfly& c, float ur, float ui) {
  const float t1 = c.aRe + c.bRe, t2 = c.aIm + c.bIm, d1 = c.aRe - c.bRe, d2 = c.aIm - c.bIm;
  try {
    c.bRe = MulSubToFloat(d1, ur, d2, ui);
    c.bIm = MulAddToFloat(d1, ui, d2, ur);
  } catch (const Error&) {
    return false;
  }
  c.aRe = t1;
  c.aIm = t2;
  return true;
}

::testing::AssertionResult sameButterfly(const Butterfly& got, const Butterfly& want) {
  for (auto [g, w, what] : {std::tuple{got.aRe, want.aRe, "aRe"}, std::tuple{got.aIm, want.aIm, "aIm"},
                            std::tuple{got.bRe, want.bRe, "bRe"}, std::tuple{got.bIm, want.bIm, "bIm"}}) {
    if (bitsOf(g) != bitsOf(w))
      return ::testing::AssertionFailure() << what << ": got " << std::hexfloat << g << ", want " << w;
  }
  return ::testing::AssertionSuccess();
}

// Values where the rules for signs, rounding to zero, overflow and invalid
// operations decide.
const float kEdgeValues[] = {0.0f,     -0.0f,     0x1p-149f, -0x1p-149f, 0x1.8p-148f, 1.0f,      -1.0f,        3.5f,
                             0x1p-60f, -0x1p-52f, FLT_MAX,   -FLT_MAX,   INFINITY,    -INFINITY, std::nanf("")};

// Runs `kernel` (W lanes of butterflies, returning false when it saw a
// value the scalar steps throw for) on every combination of edge values
// for aRe, aIm, bRe, bIm, W at a time, with lane l's twiddle twiddle(l).
// (Fewer values, `few`, where the kernel's fallbacks make it slow.)
const float kFewerEdgeValues[] = {0.0f, -0.0f, 0x1p-149f, 1.0f, -3.5f, 0x1p-60f, -FLT_MAX, INFINITY, std::nanf("")};

template <int W, typename Kernel, typename Twiddle>
void everyEdgeCombination(Kernel kernel, Twiddle twiddle, bool few = false) {
  std::vector<float> values(std::begin(kEdgeValues), std::end(kEdgeValues));
  if (few) values.assign(std::begin(kFewerEdgeValues), std::end(kFewerEdgeValues));
  std::vector<Butterfly> cases;
  for (float aRe : values)
    for (float aIm : values)
      for (float bRe : values)
        for (float bIm : values) cases.push_back({aRe, aIm, bRe, bIm});
  for (std::size_t first = 0; first < cases.size(); first += W) {
    Butterfly lanesIn[W];
    for (int l = 0; l < W; ++l) lanesIn[l] = cases[(first + l) % cases.size()];
    Butterfly got[W], want[W];
    bool throws = false;
    for (int l = 0; l < W; ++l) {
      want[l] = lanesIn[l];
      const auto [ur, ui] = twiddle(l);
      throws = !scalarButterfly(want[l], ur, ui) || throws;
      got[l] = lanesIn[l];
    }
    bool ok = true;
    try {
      ok = kernel(got);
    } catch (const Error&) {
      ok = false;
    }
    ASSERT_EQ(ok, !throws) << "cases from " << first;
    if (throws) continue;
    for (int l = 0; l < W; ++l) {
      const auto [ur, ui] = twiddle(l);
      ASSERT_TRUE(sameButterfly(got[l], want[l]))
          << "lane " << l << ", twiddle (" << ur << ", " << ui << "), input (" << std::hexfloat << lanesIn[l].aRe
          << ", " << lanesIn[l].aIm << ", " << lanesIn[l].bRe << ", " << lanesIn[l].bIm << ")";
    }
  }
}

template <int W>
void toLanes(const Butterfly* c, typename butterflies::Vec<W>::F v[4]) {
  for (int l = 0; l < W; ++l) {
    v[0][l] = c[l].aRe;
    v[1][l] = c[l].aIm;
    v[2][l] = c[l].bRe;
    v[3][l] = c[l].bIm;
  }
}
template <int W>
void fromLanes(const typename butterflies::Vec<W>::F v[4], Butterfly* c) {
  for (int l = 0; l < W; ++l) c[l] = {v[0][l], v[1][l], v[2][l], v[3][l]};
}

bool unitFour(Butterfly* c) {
  butterflies::Vec<4>::F v[4], acc = {};
  toLanes<4>(c, v);
  butterflies::unitButterflies<4>(v[0], v[1], v[2], v[3], acc);
  fromLanes<4>(v, c);
  return butterflies::finite<4>(acc);
}

bool axisFour(Butterfly* c, float ur, float ui) {
  butterflies::Vec<4>::F v[4];
  toLanes<4>(c, v);
  butterflies::axisButterflies(v[0], v[1], v[2], v[3], ur, ui,
                               lanes::widenTwiddles(lanes::F4{ur, ur, ur, ur}, lanes::F4{ui, ui, ui, ui}));
  fromLanes<4>(v, c);
  return true;
}

#if VORBLIN_HAVE_AVX2_LANES
__attribute__((target("avx2,fma"))) bool unitEight(Butterfly* c) {
  butterflies::Vec<8>::F v[4], acc = {};
  toLanes<8>(c, v);
  butterflies::unitButterflies<8>(v[0], v[1], v[2], v[3], acc);
  fromLanes<8>(v, c);
  return butterflies::finite<8>(acc);
}

__attribute__((target("avx2,fma"))) bool axisEight(Butterfly* c, float ur, float ui) {
  butterflies::Vec<8>::F v[4];
  toLanes<8>(c, v);
  lanes::avx2::Twiddle8 w;
  for (int l = 0; l < 8; ++l) {
    w.ur[l] = ur;
    w.ui[l] = ui;
  }
  butterflies::axisButterflies(v[0], v[1], v[2], v[3], ur, ui, w);
  fromLanes<8>(v, c);
  return true;
}
#endif

TEST(FftButterflies, UnitTwiddleIsTheScalarButterflyOnEveryEdgeCombination) {
  auto unit = [](int) { return std::pair{1.0f, 0.0f}; };
  everyEdgeCombination<4>(unitFour, unit);
#if VORBLIN_HAVE_AVX2_LANES
  if (processorHasAvx2Fma()) everyEdgeCombination<8>(unitEight, unit);
#endif
}

TEST(FftButterflies, AxisTwiddlesAreTheScalarButterflyOnEveryEdgeCombination) {
  // Half-span 4's offset 2, and others with one zero part of either sign.
  const float u = referenceTwiddles(2)[2].second;
  const std::pair<float, float> twiddles[] = {
      {0.0f, u}, {-0.0f, u}, {0.0f, -u}, {u, 0.0f}, {-u, -0.0f}, {0.0f, 1.0f}, {0.0f, 2.0f}, {0x1p-50f, -0.0f},
  };
  for (const auto& [ur, ui] : twiddles) {
    SCOPED_TRACE(::testing::Message() << "twiddle (" << ur << ", " << ui << ")");
    everyEdgeCombination<4>([ur, ui](Butterfly* c) { return axisFour(c, ur, ui); },
                            [ur, ui](int) {
                              return std::pair{ur, ui};
                            },
                            true);
#if VORBLIN_HAVE_AVX2_LANES
    if (processorHasAvx2Fma())
      everyEdgeCombination<8>([ur, ui](Butterfly* c) { return axisEight(c, ur, ui); },
                              [ur, ui](int) {
                                return std::pair{ur, ui};
                              },
                              true);
#endif
  }
}

// realGroupLanes on group 0 of a stage of real data, with the tables'
// twiddles and with made-up ones that have zero parts of both signs (which
// the tables have only at offset 0), against the scalar butterflies with
// Im = +0.
template <int W, bool kWriteUpperIm>
bool realGroupRun(float* re, float* im, std::int32_t H, const butterflies::RealTwiddles& t) {
  return butterflies::realGroupLanes<W, kWriteUpperIm>(re, im, H, t);
}
#if VORBLIN_HAVE_AVX2_LANES
template <bool kWriteUpperIm>
__attribute__((target("avx2,fma"))) bool realGroupRunEight(float* re, float* im, std::int32_t H,
                                                           const butterflies::RealTwiddles& t) {
  return butterflies::realGroupLanes<8, kWriteUpperIm>(re, im, H, t);
}
#endif

TEST(FftButterflies, RealDataIsTheScalarButterflyWithEveryTwiddleSign) {
  std::mt19937_64 rng(105);
  struct Table {
    std::vector<float> ur, ui;
  };
  std::vector<Table> tables;
  for (int log2H : {3, 4, 6, 9}) {
    Table t;
    for (const auto& [ur, ui] : referenceTwiddles(log2H)) {
      t.ur.push_back(ur);
      t.ui.push_back(ui);
    }
    tables.push_back(t);
  }
  {
    Table t;  // zero parts of both signs, and parts of every size
    const float parts[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0x1p-40f, 0x1p100f, -3.0f};
    for (int j = 0; j < 64; ++j) {
      t.ur.push_back(parts[j % 8]);
      t.ui.push_back(parts[(j / 8) % 8]);
    }
    tables.push_back(t);
  }
  for (const Table& table : tables) {
    const auto H = static_cast<std::int32_t>(table.ur.size());
    std::vector<std::int32_t> masks[4];
    for (std::int32_t j = 0; j < H; ++j) {
      std::int32_t m[4];
      butterflies::realClearMasks(table.ur[j], table.ui[j], m[0], m[1], m[2], m[3]);
      for (int k = 0; k < 4; ++k) masks[k].push_back(m[k]);
    }
    const butterflies::RealTwiddles view{table.ur.data(), table.ui.data(), masks[0].data(),
                                         masks[1].data(), masks[2].data(), masks[3].data()};
    for (int round = 0; round < 300; ++round) {
      std::vector<float> re(2 * H);
      for (float& v : re) v = kEdgeValues[rng() % (std::size(kEdgeValues) - (round % 10 == 0 ? 0 : 3))];
      // The reference, and whether it throws.
      std::vector<float> wantRe = re, wantIm(2 * H, 0.0f);
      bool throws = false;
      for (std::int32_t j = 0; j < H; ++j) {
        Butterfly c{re[j], 0.0f, re[j + H], 0.0f};
        throws = !scalarButterfly(c, table.ur[j], table.ui[j]) || throws;
        wantRe[j] = c.aRe;
        wantIm[j] = c.aIm;
        wantRe[j + H] = c.bRe;
        wantIm[j + H] = c.bIm;
      }
      struct Run {
        const char* name;
        bool writesUpperIm;
        bool (*run)(float*, float*, std::int32_t, const butterflies::RealTwiddles&);
      };
      std::vector<Run> runs = {{"four lanes", false, realGroupRun<4, false>},
                               {"four lanes writing Im", true, realGroupRun<4, true>}};
#if VORBLIN_HAVE_AVX2_LANES
      if (processorHasAvx2Fma()) {
        runs.push_back({"eight lanes", false, realGroupRunEight<false>});
        runs.push_back({"eight lanes writing Im", true, realGroupRunEight<true>});
      }
#endif
      for (const Run& r : runs) {
        std::vector<float> gotRe = re, gotIm(2 * H, r.writesUpperIm ? std::nanf("") : 0.0f);
        const bool ok = r.run(gotRe.data(), gotIm.data(), H, view);
        ASSERT_EQ(ok, !throws) << r.name << ", H = " << H << ", round " << round;
        if (throws) continue;
        for (std::int32_t k = 0; k < 2 * H; ++k) {
          ASSERT_TRUE(SameFloat(gotRe[k], wantRe[k])) << r.name << ", Re of cell " << k << ", H = " << H;
          ASSERT_TRUE(SameFloat(gotIm[k], wantIm[k])) << r.name << ", Im of cell " << k << ", H = " << H;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorblin
