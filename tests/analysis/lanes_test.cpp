// The four-lane transform and block analysis against the scalar steps they
// must reproduce bit for bit: values the double shortcut cannot decide
// placed in one lane at a time (next to a float tie, outside the normal
// floats, infinite), butterflies in every stage made to need the exact path,
// and many blocks of extreme input at every length.
#include "analysis/extended_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/block_analysis.h"
#include "analysis/fft.h"
#include "reference_transform.h"
#include "support/same_float.h"

namespace vorblin {
namespace {

using test_support::bitsOf;
using test_support::referenceTransform;
using test_support::referenceTwiddles;
using test_support::SameFloat;

// The transform's result, or the message of the arithmetic error it raised.
struct Outcome {
  std::vector<float> re, im;
  std::string error;
};

template <typename Transform>
Outcome outcomeOf(std::vector<float> re, std::vector<float> im, Transform transform) {
  Outcome o;
  try {
    transform(re.data(), im.data(), static_cast<std::int32_t>(re.size()));
  } catch (const Error& e) {
    o.error = e.what();
  }
  o.re = std::move(re);
  o.im = std::move(im);
  return o;
}

// Both vector paths (the platform's baseline and the widest the processor
// offers) against the scalar reference.
::testing::AssertionResult TransformMatchesReference(const std::vector<float>& re, const std::vector<float>& im) {
  const Outcome want = outcomeOf(re, im, referenceTransform);
  for (detail::Lanes lanes : {detail::Lanes::Baseline, detail::Lanes::Widest}) {
    const char* path = lanes == detail::Lanes::Baseline ? "baseline lanes: " : "widest lanes: ";
    const Outcome got = outcomeOf(re, im, [lanes](float* r, float* i, std::int32_t n) {
      detail::ComputeFFT(r, i, static_cast<std::uint16_t>(n), lanes);
    });
    if (got.error != want.error)
      return ::testing::AssertionFailure() << path << "error \"" << got.error << "\", want \"" << want.error << "\"";
    if (!want.error.empty()) continue;
    for (std::size_t k = 0; k < re.size(); ++k) {
      if (bitsOf(got.re[k]) != bitsOf(want.re[k]) || bitsOf(got.im[k]) != bitsOf(want.im[k]))
        return ::testing::AssertionFailure()
               << path << "bin " << k << " of " << re.size() << ": got (" << std::hexfloat << got.re[k] << ", "
               << got.im[k] << "), want (" << want.re[k] << ", " << want.im[k] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- Single steps, one hard lane among ordinary ones ----

// d1, d2, ur, ui of one complex product; `differs` where rounding the double
// result straight to float gives another float than the scalar step.
struct ProductCase {
  const char* name;
  float d1, d2, ur, ui;
  bool differs;
  bool throws;
};

const ProductCase kProductCases[] = {
    // d1·ur = 3 + 3·2^-23, a tie; d2·ui moves it down by less than the
    // double keeps.
    {"real part next to a tie", 3.0f, 0x1p-55f, 1.0f + 0x1p-23f, 1.0f, true, false},
    {"imaginary part next to a tie", 3.0f, -0x1p-55f, 1.0f, 1.0f + 0x1p-23f, true, false},
    // 2^128 - 2^103 lies halfway between FLT_MAX and 2^128; 2^70 below it
    // the double still says the tie (infinity), 64 bits say FLT_MAX.
    {"next to the tie above FLT_MAX", 18631.0f * 0x1p52f, 0x1p35f, 1801.0f * 0x1p51f, 0x1p35f, true, false},
    // 3·2^-150 lies halfway between the subnormals 2^-149 and 2^-148; the
    // double keeps no trace of the 2^-210 below it.
    {"subnormal result next to a tie", 0x1p-126f, 0x1p-105f, 3.0f * 0x1p-24f, 0x1p-105f, true, false},
    {"beyond the float range", 0x1p100f, 0.0f, 0x1p100f, 0.0f, false, false},
    {"zeros of both signs", -0.0f, 0.0f, 1.0f, -0.0f, false, false},
    {"infinite input", INFINITY, 1.0f, 0.5f, 0.25f, false, true},
    {"NaN input", 1.0f, NAN, 0.5f, 0.25f, false, true},
};

// The complex-product kernels on arrays of their width: the four-lane one
// and, where the processor has AVX2, the eight-lane one.
struct ProductKernel {
  const char* name;
  int width;
  void (*run)(const float* d1, const float* d2, const float* ur, const float* ui, float* re, float* im);
};

void fourLaneProduct(const float* d1, const float* d2, const float* ur, const float* ui, float* re, float* im) {
  lanes::F4 r, i;
  lanes::ComplexMulToFloat(lanes::load(d1), lanes::load(d2), lanes::widenTwiddles(lanes::load(ur), lanes::load(ui)), r,
                           i);
  lanes::store(re, r);
  lanes::store(im, i);
}

#if VORBLIN_HAVE_AVX2_LANES
__attribute__((target("avx2"))) void eightLaneProduct(const float* d1, const float* d2, const float* ur,
                                                      const float* ui, float* re, float* im) {
  lanes::avx2::Twiddle8 w;
  for (int l = 0; l < 8; ++l) {
    w.ur[l] = ur[l];
    w.ui[l] = ui[l];
  }
  lanes::avx2::F8 r, i;
  lanes::avx2::ComplexMulToFloat(lanes::avx2::load(d1), lanes::avx2::load(d2), w, r, i);
  lanes::avx2::store(re, r);
  lanes::avx2::store(im, i);
}
#endif

std::vector<ProductKernel> productKernels() {
  std::vector<ProductKernel> k{{"four lanes", 4, fourLaneProduct}};
#if VORBLIN_HAVE_AVX2_LANES
  if (__builtin_cpu_supports("avx2")) k.push_back({"eight lanes", 8, eightLaneProduct});
#endif
  return k;
}

TEST(Lanes, ComplexProductIsTheScalarStepInEveryLane) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> ordinary(-2.0f, 2.0f);
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(c.name);
    if (c.differs) {
      const double s = static_cast<double>(c.d1) * c.ur - static_cast<double>(c.d2) * c.ui;
      const double t = static_cast<double>(c.d1) * c.ui + static_cast<double>(c.d2) * c.ur;
      EXPECT_TRUE(static_cast<float>(s) != MulSubToFloat(c.d1, c.ur, c.d2, c.ui) ||
                  static_cast<float>(t) != MulAddToFloat(c.d1, c.ui, c.d2, c.ur))
          << "the case no longer needs the exact path";
    }
    for (const ProductKernel& kernel : productKernels()) {
      for (int lane = 0; lane < kernel.width; ++lane) {
        SCOPED_TRACE(std::string(kernel.name) + ", lane " + std::to_string(lane));
        float d1[8], d2[8], ur[8], ui[8], re[8], im[8];
        for (int l = 0; l < 8; ++l) {
          d1[l] = ordinary(rng);
          d2[l] = ordinary(rng);
          ur[l] = ordinary(rng);
          ui[l] = ordinary(rng);
        }
        d1[lane] = c.d1;
        d2[lane] = c.d2;
        ur[lane] = c.ur;
        ui[lane] = c.ui;
        if (c.throws) {
          EXPECT_THROW(kernel.run(d1, d2, ur, ui, re, im), Error);
          continue;
        }
        kernel.run(d1, d2, ur, ui, re, im);
        for (int l = 0; l < kernel.width; ++l) {
          EXPECT_TRUE(SameFloat(re[l], MulSubToFloat(d1[l], ur[l], d2[l], ui[l]))) << "re, lane " << l;
          EXPECT_TRUE(SameFloat(im[l], MulAddToFloat(d1[l], ui[l], d2[l], ur[l]))) << "im, lane " << l;
        }
      }
    }
  }
}

struct RootCase {
  const char* name;
  float re, im;
  bool differs;
  bool throws;
};

const RootCase kRootCases[] = {
    {"root just below a tie", 0x1.c00a9ap+23f, 0x1.def44cp+11f, true, false},
    {"root just above a tie", 0x1.023eap+23f, 0x1.6b9f56p+11f, true, false},
    {"subnormal root", 0x1p-149f, -0x1p-149f, false, false},
    {"root beyond the float range", FLT_MAX, FLT_MAX, false, false},
    {"zero of negative sign", -0.0f, -0.0f, false, false},
    {"infinite input", -INFINITY, 1.0f, false, true},
};

TEST(Lanes, RootIsTheScalarStepInEveryLane) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> ordinary(-100.0f, 100.0f);
  for (const RootCase& c : kRootCases) {
    SCOPED_TRACE(c.name);
    if (c.differs) {
      const double r = std::sqrt(static_cast<double>(c.re) * c.re + static_cast<double>(c.im) * c.im);
      EXPECT_NE(static_cast<float>(r), HypotToFloat(c.re, c.im)) << "the case no longer needs the exact path";
    }
    for (int lane = 0; lane < 4; ++lane) {
      SCOPED_TRACE("lane " + std::to_string(lane));
      lanes::F4 re, im;
      for (int l = 0; l < 4; ++l) {
        re[l] = ordinary(rng);
        im[l] = ordinary(rng);
      }
      re[lane] = c.re;
      im[lane] = c.im;
      if (c.throws) {
        EXPECT_THROW(lanes::HypotToFloat4(re, im), Error);
        continue;
      }
      const lanes::F4 got = lanes::HypotToFloat4(re, im);
      for (int l = 0; l < 4; ++l) EXPECT_TRUE(SameFloat(got[l], HypotToFloat(re[l], im[l]))) << "lane " << l;
    }
  }
}

TEST(Lanes, StepsAreTheScalarStepsOnRandomExponents) {
  std::mt19937_64 rng(13);
  // Significands of every width and exponents from the subnormals to the
  // top of the range: many lanes leave the fast path, most do not.
  auto value = [&] {
    const float f = std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 250) - 172);
    return (rng() & 1) ? -f : f;
  };
  for (int round = 0; round < 50000; ++round) {
    lanes::F4 d1, d2, ur, ui;
    for (int l = 0; l < 4; ++l) {
      d1[l] = value();
      d2[l] = value();
      ur[l] = value();
      ui[l] = value();
    }
    lanes::F4 re, im;
    lanes::ComplexMulToFloat(d1, d2, lanes::widenTwiddles(ur, ui), re, im);
    const lanes::F4 root = lanes::HypotToFloat4(d1, d2);
    for (int l = 0; l < 4; ++l) {
      ASSERT_TRUE(SameFloat(re[l], MulSubToFloat(d1[l], ur[l], d2[l], ui[l]))) << round << " re, lane " << l;
      ASSERT_TRUE(SameFloat(im[l], MulAddToFloat(d1[l], ui[l], d2[l], ur[l]))) << round << " im, lane " << l;
      ASSERT_TRUE(SameFloat(root[l], HypotToFloat(d1[l], d2[l]))) << round << " root, lane " << l;
    }
  }
}

// ---- Whole transforms ----

// d1 and d2 for a butterfly with twiddle (ur, ui) whose real part (or
// imaginary part) lies next to a float tie that the double result cannot
// decide: d1 times the twiddle part is a tie, d2 times the other part moves
// it by less than the double keeps.
std::optional<std::pair<float, float>> nextToATie(float ur, float ui, bool imaginary) {
  const float w = imaginary ? ui : ur;
  const float v = imaginary ? ur : ui;
  if (w == 0.0f || v == 0.0f) return std::nullopt;
  for (int q = 3; q < 4096; q += 2) {
    const float d1 = static_cast<float>(q);
    const double p = static_cast<double>(d1) * w;
    if (!detail::needsExactRounding(p)) continue;
    for (float sign : {1.0f, -1.0f}) {
      const float d2 = sign * std::ldexp(1.0f, std::ilogb(p) - std::ilogb(v) - 60);
      const double s = imaginary ? static_cast<double>(d1) * ui + static_cast<double>(d2) * ur
                                 : static_cast<double>(d1) * ur - static_cast<double>(d2) * ui;
      const float exact = imaginary ? MulAddToFloat(d1, ui, d2, ur) : MulSubToFloat(d1, ur, d2, ui);
      if (static_cast<float>(s) != exact) return std::make_pair(d1, d2);
    }
  }
  return std::nullopt;
}

TEST(LaneTransform, ButterfliesNextToATieInEveryStageAndLane) {
  // While every cell from 2H up is zero, cells 0..2H-1 reach the stage of
  // half-span H unchanged (each earlier stage adds zero to them), so the
  // butterfly at offset j of that stage sees d1 = Re[j], d2 = Im[j] when
  // cells j + H are zero. Such an input exists where a twiddle part has a
  // significand below 4/3 (an odd multiple of it then has 25 bits); offsets
  // 1..32 give that in every lane position of the four-lane stages (j mod 4,
  // H >= 4), of the eight-lane stages (j mod 8, H >= 8) and at offset 1 of
  // the half-span-2 stage.
  std::mt19937 rng(14);
  std::uniform_real_distribution<float> ordinary(0.5f, 1.0f);
  bool fourLaneCovered[4] = {}, eightLaneCovered[8] = {}, halfSpanTwoCovered = false;
  for (int n : {8, 64, 1024}) {
    for (int log2H = 1; (2 << log2H) <= n; ++log2H) {
      const std::int32_t H = std::int32_t{1} << log2H;
      for (std::int32_t j = 1; j <= 32 && j < H; ++j) {
        const auto [ur, ui] = referenceTwiddles(log2H)[j];
        for (bool imaginary : {false, true}) {
          const auto crafted = nextToATie(ur, ui, imaginary);
          if (!crafted) continue;
          SCOPED_TRACE("N = " + std::to_string(n) + ", H = " + std::to_string(H) + ", j = " + std::to_string(j) +
                       (imaginary ? ", imaginary part" : ", real part"));
          if (H == 2) halfSpanTwoCovered = true;
          if (H >= 4) fourLaneCovered[j % 4] = true;
          if (H >= 8) eightLaneCovered[j % 8] = true;
          std::vector<float> re(n, 0.0f), im(n, 0.0f);
          for (std::int32_t i = 0; i < 2 * H; ++i) {
            re[i] = ordinary(rng);
            im[i] = -ordinary(rng);
          }
          re[j] = crafted->first;
          im[j] = crafted->second;
          re[j + H] = 0.0f;
          im[j + H] = 0.0f;
          EXPECT_TRUE(TransformMatchesReference(re, im));
        }
      }
    }
  }
  for (int lane = 0; lane < 4; ++lane) EXPECT_TRUE(fourLaneCovered[lane]) << "none in lane " << lane << " of 4";
  for (int lane = 0; lane < 8; ++lane) EXPECT_TRUE(eightLaneCovered[lane]) << "none in lane " << lane << " of 8";
  EXPECT_TRUE(halfSpanTwoCovered) << "no butterfly next to a tie in the half-span-2 stage";
}

TEST(LaneTransform, ExtremeBlocksAtEveryLength) {
  std::mt19937_64 rng(15);
  auto sign = [&] { return (rng() & 1) ? -1.0f : 1.0f; };
  struct Kind {
    const char* name;
    std::function<void(std::vector<float>&, std::vector<float>&)> fill;
  };
  const Kind kinds[] = {
      {"full-scale square",
       [&](std::vector<float>& re, std::vector<float>&) {
         const std::size_t period = 1 + rng() % 64;
         for (std::size_t i = 0; i < re.size(); ++i) re[i] = (i / period) % 2 ? -1.0f : 32767.0f * 0x1p-15f;
       }},
      {"near silence",
       [&](std::vector<float>& re, std::vector<float>&) {
         for (float& v : re) v = static_cast<float>(static_cast<int>(rng() % 5) - 2) * 0x1p-15f;
       }},
      {"subnormal-producing complex values",
       [&](std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = sign() * std::ldexp(static_cast<float>(rng() % (1u << 24)), -static_cast<int>(rng() % 40) - 150);
           im[i] = sign() * std::ldexp(static_cast<float>(rng() % (1u << 24)), -static_cast<int>(rng() % 40) - 150);
         }
       }},
      {"exponents of every size",
       [&](std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = sign() * std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 200) - 172);
           im[i] = sign() * std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 200) - 172);
         }
       }},
      {"sums overflowing to infinity",
       [&](std::vector<float>& re, std::vector<float>& im) {
         for (std::size_t i = 0; i < re.size(); ++i) {
           re[i] = sign() * FLT_MAX * 0.75f;
           im[i] = sign();
         }
       }},
  };
  for (int n = 1; n <= 32768; n *= 2) {
    for (const Kind& kind : kinds) {
      for (int block = 0; block < (n <= 1024 ? 8 : 2); ++block) {
        std::vector<float> re(n, 0.0f), im(n, 0.0f);
        kind.fill(re, im);
        ASSERT_TRUE(TransformMatchesReference(re, im)) << kind.name << ", N = " << n << ", block " << block;
      }
    }
  }
}

TEST(LaneTransform, BlockAnalysisOfSquaresAndNearSilenceIsTheScalarOne) {
  std::mt19937 rng(16);
  std::vector<SampleBuffer> blocks;
  for (int period : {1, 2, 3, 4, 5, 8, 64, 511}) {
    SampleBuffer b{};
    for (int i = 0; i < kBlockSamples; ++i) b[i] = (i / period) % 2 ? Sample{-32768} : Sample{32767};
    blocks.push_back(b);
  }
  for (int round = 0; round < 20; ++round) {
    SampleBuffer b{};
    for (int i = 0; i < kBlockSamples; ++i) b[i] = static_cast<Sample>(static_cast<int>(rng() % 3) - 1);
    blocks.push_back(b);
  }
  BlockSpectrum st;
  for (const SampleBuffer& b : blocks) {
    std::vector<float> re(kTransformLength), im(kTransformLength, 0.0f);
    for (int i = 0; i < kTransformLength; ++i) re[i] = static_cast<float>(b[i]) * 0x1p-15f;
    referenceTransform(re.data(), im.data(), kTransformLength);
    AnalyseBuffer(st, b);
    for (int k = 0; k < kTransformLength; ++k) {
      ASSERT_TRUE(SameFloat(st.ReBuf[k], re[k])) << "Re of bin " << k;
      ASSERT_TRUE(SameFloat(st.ImBuf[k], im[k])) << "Im of bin " << k;
    }
    for (int k = 1; k <= kMagnitudeCount; ++k)
      ASSERT_TRUE(SameFloat(st.Magnitude[k - 1], HypotToFloat(re[k], im[k]))) << "magnitude of bin " << k;
  }
}

TEST(LaneTransform, ThreadsMakingTheTablesAtOnceAllGetTheScalarResult) {
  // The twiddle and bit-reversal tables of a length are made on first use;
  // threads that start transforming that length at the same moment (each
  // test runs in a fresh process under ctest) must all see complete tables.
  constexpr int kLength = 8192;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> re(kLength), im(kLength);
  for (int i = 0; i < kLength; ++i) {
    re[i] = value(rng);
    im[i] = value(rng);
  }
  std::vector<float> wantRe = re, wantIm = im;
  referenceTransform(wantRe.data(), wantIm.data(), kLength);

  constexpr int kThreads = 4;
  std::vector<std::vector<float>> gotRe(kThreads, re), gotIm(kThreads, im);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      ComputeFFT(gotRe[t].data(), gotIm[t].data(), kLength);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::memcmp(gotRe[t].data(), wantRe.data(), kLength * sizeof(float)), 0) << "thread " << t;
    EXPECT_EQ(std::memcmp(gotIm[t].data(), wantIm.data(), kLength * sizeof(float)), 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace vorblin
