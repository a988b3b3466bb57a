#include "analysis/fft.h"

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/extended.h"
#include "analysis/extended_lanes.h"
#include "core/cpu_features.h"

namespace vorblin {
namespace {

// π/H, cos(π/H) and −sin(π/H) for H = 1, 2, 4, …, 16384: the quotient of the
// 64-bit π by H stored as float, then the cosine and sine of that float at
// 64 bits, stored as float. They depend on H alone, so they are constants
// rather than a cosine and a sine per stage.
constexpr StageAngle kStageAngles[15] = {
    {0x1.921fb6p+1f, -0x1p+0f, 0x1.777a5cp-24f},          // H = 1
    {0x1.921fb6p+0f, -0x1.777a5cp-25f, -0x1p+0f},         // H = 2
    {0x1.921fb6p-1f, 0x1.6a09e6p-1f, -0x1.6a09e6p-1f},    // H = 4
    {0x1.921fb6p-2f, 0x1.d906bcp-1f, -0x1.87de2cp-2f},    // H = 8
    {0x1.921fb6p-3f, 0x1.f6297cp-1f, -0x1.8f8b84p-3f},    // H = 16
    {0x1.921fb6p-4f, 0x1.fd88dap-1f, -0x1.917a6cp-4f},    // H = 32
    {0x1.921fb6p-5f, 0x1.ff621ep-1f, -0x1.91f66p-5f},     // H = 64
    {0x1.921fb6p-6f, 0x1.ffd886p-1f, -0x1.92156p-6f},     // H = 128
    {0x1.921fb6p-7f, 0x1.fff622p-1f, -0x1.921d2p-7f},     // H = 256
    {0x1.921fb6p-8f, 0x1.fffd88p-1f, -0x1.921f1p-8f},     // H = 512
    {0x1.921fb6p-9f, 0x1.ffff62p-1f, -0x1.921f8cp-9f},    // H = 1024
    {0x1.921fb6p-10f, 0x1.ffffd8p-1f, -0x1.921facp-10f},  // H = 2048
    {0x1.921fb6p-11f, 0x1.fffff6p-1f, -0x1.921fb4p-11f},  // H = 4096
    {0x1.921fb6p-12f, 0x1.fffffep-1f, -0x1.921fb6p-12f},  // H = 8192
    {0x1.921fb6p-13f, 0x1p+0f, -0x1.921fb6p-13f},         // H = 16384
};

// The base-2 logarithm of a power of two: exact, so rounding it to the
// nearest integer changes nothing.
int log2OfPowerOfTwo(std::int32_t n) {
  int m = 0;
  while ((std::int32_t{1} << m) < n) ++m;
  return m;
}

// The twiddles (ur, ui) of the stage with half-span H = 2^log2H, the one
// for butterfly offset j in cell j: the recursion from (1, 0) that rotates
// by e^(-ia) with the stage constants after every offset. They depend on H
// alone, so each table is made once, on first use, by that very recursion,
// and kept to the end of the process (never destroyed, so that a thread
// still transforming while the program exits finds it intact).
// For the stages that run four offsets at a time (H >= 4), `wide` holds
// them as doubles, four by four.
struct Twiddles {
  std::vector<float> re, im;
  std::vector<lanes::Twiddle4> wide;
#if VORBLIN_HAVE_AVX2_LANES
  std::vector<lanes::avx2::Twiddle8> wider;  // eight by eight, for H >= 8
#endif
};

const Twiddles& twiddlesFor(int log2H) {
  static std::once_flag made[15];
  static Twiddles* const tables = new Twiddles[15];
  std::call_once(made[log2H], [log2H] {
    const std::int32_t H = std::int32_t{1} << log2H;
    const float c = kStageAngles[log2H].c;
    const float s = kStageAngles[log2H].s;
    Twiddles& t = tables[log2H];
    t.re.resize(H);
    t.im.resize(H);
    float ur = 1.0f;
    float ui = 0.0f;
    for (std::int32_t j = 0; j < H; ++j) {
      t.re[j] = ur;
      t.im[j] = ui;
      const float u0 = ur;
      ur = MulSubToFloat(u0, c, ui, s);
      ui = MulAddToFloat(ui, c, u0, s);
    }
    for (std::int32_t j = 0; j + 4 <= H; j += 4)
      t.wide.push_back(lanes::widenTwiddles(lanes::load(&t.re[j]), lanes::load(&t.im[j])));
#if VORBLIN_HAVE_AVX2_LANES
    for (std::int32_t j = 0; j + 8 <= H; j += 8) {
      lanes::avx2::Twiddle8& w = t.wider.emplace_back();
      for (int l = 0; l < 8; ++l) {
        w.ur[l] = t.re[j + l];
        w.ui[l] = t.im[j + l];
      }
    }
#endif
  });
  return tables[log2H];
}

// The pairs of cells (i, j), i < j, whose indices are each other's bit
// reversal at length 2^log2N, in the order the swapping walk meets them;
// made once per length and kept, like the twiddles.
using SwapList = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

const SwapList& bitReversalFor(int log2N) {
  static std::once_flag made[16];
  static SwapList* const lists = new SwapList[16];
  std::call_once(made[log2N], [log2N] {
    const std::int32_t n = std::int32_t{1} << log2N;
    SwapList& pairs = lists[log2N];
    std::int32_t j = 0;
    for (std::int32_t i = 0; i <= n - 2; ++i) {
      if (i < j) pairs.emplace_back(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j));
      std::int32_t k = n / 2;
      while (k <= j) {
        j -= k;
        k /= 2;
      }
      j += k;
    }
  });
  return lists[log2N];
}

// One butterfly: cells i and k = i + H with twiddle (ur, ui).
inline void butterfly(float* Re, float* Im, std::int32_t i, std::int32_t k, float ur, float ui) {
  // A sum of two floats rounded to 64 bits and then to float is the sum
  // rounded to float directly (64 >= 2 × 24 + 2 bits).
  const float t1 = Re[i] + Re[k];
  const float t2 = Im[i] + Im[k];
  const float d1 = Re[i] - Re[k];
  const float d2 = Im[i] - Im[k];
  Re[k] = MulSubToFloat(d1, ur, d2, ui);
  Im[k] = MulAddToFloat(d1, ui, d2, ur);
  Re[i] = t1;
  Im[i] = t2;
}

// The butterflies of one stage touch disjoint cells, so their order within
// the stage is free; every stage runs group by group, offsets ascending.

void scalarStage(float* Re, float* Im, std::int32_t n, std::int32_t H, const Twiddles& w) {
  for (std::int32_t g = 0; g < n; g += 2 * H)
    for (std::int32_t j = 0; j < H; ++j) butterfly(Re, Im, g + j, g + j + H, w.re[j], w.im[j]);
}

// Four butterflies, on the cells a (upper) and b (lower) given lane by lane;
// returns the new a and b.
inline void butterfly4(lanes::F4& aRe, lanes::F4& aIm, lanes::F4& bRe, lanes::F4& bIm, const lanes::Twiddle4& w) {
  const lanes::F4 d1 = aRe - bRe;
  const lanes::F4 d2 = aIm - bIm;
  aRe = aRe + bRe;
  aIm = aIm + bIm;
  lanes::ComplexMulToFloat(d1, d2, w, bRe, bIm);
}

// H >= 4: four consecutive offsets at a time.
void wideStage(float* Re, float* Im, std::int32_t n, std::int32_t H, const Twiddles& w) {
  using lanes::load;
  using lanes::store;
  for (std::int32_t g = 0; g < n; g += 2 * H) {
    float* re = Re + g;
    float* im = Im + g;
    for (std::int32_t j = 0; j < H; j += 4) {
      lanes::F4 aRe = load(re + j), aIm = load(im + j), bRe = load(re + j + H), bIm = load(im + j + H);
      butterfly4(aRe, aIm, bRe, bIm, w.wide[j / 4]);
      store(re + j, aRe);
      store(im + j, aIm);
      store(re + j + H, bRe);
      store(im + j + H, bIm);
    }
  }
}

#if VORBLIN_HAVE_AVX2_LANES
// Eight butterflies on processors with AVX2: the upper cells a and lower
// cells b given lane by lane; returns the new a and b.
__attribute__((target("avx2"), always_inline)) inline void butterfly8(lanes::avx2::F8& aRe, lanes::avx2::F8& aIm,
                                                                      lanes::avx2::F8& bRe, lanes::avx2::F8& bIm,
                                                                      const lanes::avx2::Twiddle8& w) {
  const lanes::avx2::F8 d1 = aRe - bRe, d2 = aIm - bIm;
  aRe = aRe + bRe;
  aIm = aIm + bIm;
  lanes::avx2::ComplexMulToFloat(d1, d2, w, bRe, bIm);
}

// H >= 8: eight consecutive offsets at a time.
__attribute__((target("avx2"))) void widerStage(float* Re, float* Im, std::int32_t n, std::int32_t H,
                                                const Twiddles& w) {
  namespace v = lanes::avx2;
  for (std::int32_t g = 0; g < n; g += 2 * H) {
    float* re = Re + g;
    float* im = Im + g;
    for (std::int32_t j = 0; j < H; j += 8) {
      v::F8 aRe = v::load(re + j), aIm = v::load(im + j), bRe = v::load(re + j + H), bIm = v::load(im + j + H);
      butterfly8(aRe, aIm, bRe, bIm, w.wider[j / 8]);
      v::store(re + j, aRe);
      v::store(im + j, aIm);
      v::store(re + j + H, bRe);
      v::store(im + j + H, bIm);
    }
  }
}

// H = 4, 2 or 1 (n >= 16): sixteen cells hold 16 / 2H groups; `split`
// gathers their upper and lower cells from the two halves x, y, `join` puts
// them back, and lane l has twiddle l mod H.
template <int H, typename Split, typename Join>
__attribute__((target("avx2"), always_inline)) inline void shortStage(float* Re, float* Im, std::int32_t n,
                                                                      const Twiddles& w, Split split, Join join) {
  namespace v = lanes::avx2;
  v::Twiddle8 u;
  for (int l = 0; l < 8; ++l) {
    u.ur[l] = w.re[l % H];
    u.ui[l] = w.im[l % H];
  }
  for (std::int32_t g = 0; g < n; g += 16) {
    v::F8 aRe, bRe, aIm, bIm;
    split(v::load(Re + g), v::load(Re + g + 8), aRe, bRe);
    split(v::load(Im + g), v::load(Im + g + 8), aIm, bIm);
    butterfly8(aRe, aIm, bRe, bIm, u);
    v::F8 x, y;
    join(aRe, bRe, x, y);
    v::store(Re + g, x);
    v::store(Re + g + 8, y);
    join(aIm, bIm, x, y);
    v::store(Im + g, x);
    v::store(Im + g + 8, y);
  }
}

using lanes::avx2::F8;

// Cells a0-3 b0-3 a4-7 b4-7 | ...: 128-bit halves.
__attribute__((target("avx2"))) void halfSpanFourStageWide(float* Re, float* Im, std::int32_t n, const Twiddles& w) {
  shortStage<4>(
      Re, Im, n, w, [](F8 x, F8 y, F8 & a, F8 & b) __attribute__((target("avx2"), always_inline)) {
        a = __builtin_shufflevector(x, y, 0, 1, 2, 3, 8, 9, 10, 11);
        b = __builtin_shufflevector(x, y, 4, 5, 6, 7, 12, 13, 14, 15);
      },
      [](F8 a, F8 b, F8 & x, F8 & y) __attribute__((target("avx2"), always_inline)) {
        x = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
        y = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
      });
}

// Cells a0 a1 b0 b1 a2 a3 b2 b3 | ...: pairs within each 128-bit half.
__attribute__((target("avx2"))) void halfSpanTwoStageWide(float* Re, float* Im, std::int32_t n, const Twiddles& w) {
  shortStage<2>(
      Re, Im, n, w, [](F8 x, F8 y, F8 & a, F8 & b) __attribute__((target("avx2"), always_inline)) {
        a = __builtin_shufflevector(x, y, 0, 1, 8, 9, 4, 5, 12, 13);
        b = __builtin_shufflevector(x, y, 2, 3, 10, 11, 6, 7, 14, 15);
      },
      [](F8 a, F8 b, F8 & x, F8 & y) __attribute__((target("avx2"), always_inline)) {
        x = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
        y = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
      });
}

// Cells a0 b0 a1 b1 | ...: even and odd cells within each 128-bit half.
__attribute__((target("avx2"))) void halfSpanOneStageWide(float* Re, float* Im, std::int32_t n, const Twiddles& w) {
  shortStage<1>(
      Re, Im, n, w, [](F8 x, F8 y, F8 & a, F8 & b) __attribute__((target("avx2"), always_inline)) {
        a = __builtin_shufflevector(x, y, 0, 2, 8, 10, 4, 6, 12, 14);
        b = __builtin_shufflevector(x, y, 1, 3, 9, 11, 5, 7, 13, 15);
      },
      [](F8 a, F8 b, F8 & x, F8 & y) __attribute__((target("avx2"), always_inline)) {
        x = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
        y = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
      });
}

#endif

// H = 2: eight cells hold two groups, a0 a1 b0 b1 | a2 a3 b2 b3.
void halfSpanTwoStage(float* Re, float* Im, std::int32_t n, const Twiddles& w) {
  using lanes::F4;
  const lanes::Twiddle4 u =
      lanes::widenTwiddles(F4{w.re[0], w.re[1], w.re[0], w.re[1]}, F4{w.im[0], w.im[1], w.im[0], w.im[1]});
  for (std::int32_t g = 0; g < n; g += 8) {
    const F4 re0 = lanes::load(Re + g), re1 = lanes::load(Re + g + 4);
    const F4 im0 = lanes::load(Im + g), im1 = lanes::load(Im + g + 4);
    F4 aRe = lanes::shuffle<0, 1, 4, 5>(re0, re1), bRe = lanes::shuffle<2, 3, 6, 7>(re0, re1);
    F4 aIm = lanes::shuffle<0, 1, 4, 5>(im0, im1), bIm = lanes::shuffle<2, 3, 6, 7>(im0, im1);
    butterfly4(aRe, aIm, bRe, bIm, u);
    lanes::store(Re + g, lanes::shuffle<0, 1, 4, 5>(aRe, bRe));
    lanes::store(Re + g + 4, lanes::shuffle<2, 3, 6, 7>(aRe, bRe));
    lanes::store(Im + g, lanes::shuffle<0, 1, 4, 5>(aIm, bIm));
    lanes::store(Im + g + 4, lanes::shuffle<2, 3, 6, 7>(aIm, bIm));
  }
}

// H = 1: eight cells hold four groups, a0 b0 a1 b1 | a2 b2 a3 b3.
void halfSpanOneStage(float* Re, float* Im, std::int32_t n, const Twiddles& w) {
  using lanes::F4;
  const lanes::Twiddle4 u =
      lanes::widenTwiddles(F4{w.re[0], w.re[0], w.re[0], w.re[0]}, F4{w.im[0], w.im[0], w.im[0], w.im[0]});
  for (std::int32_t g = 0; g < n; g += 8) {
    const F4 re0 = lanes::load(Re + g), re1 = lanes::load(Re + g + 4);
    const F4 im0 = lanes::load(Im + g), im1 = lanes::load(Im + g + 4);
    F4 aRe = lanes::shuffle<0, 2, 4, 6>(re0, re1), bRe = lanes::shuffle<1, 3, 5, 7>(re0, re1);
    F4 aIm = lanes::shuffle<0, 2, 4, 6>(im0, im1), bIm = lanes::shuffle<1, 3, 5, 7>(im0, im1);
    butterfly4(aRe, aIm, bRe, bIm, u);
    lanes::store(Re + g, lanes::shuffle<0, 4, 1, 5>(aRe, bRe));
    lanes::store(Re + g + 4, lanes::shuffle<2, 6, 3, 7>(aRe, bRe));
    lanes::store(Im + g, lanes::shuffle<0, 4, 1, 5>(aIm, bIm));
    lanes::store(Im + g + 4, lanes::shuffle<2, 6, 3, 7>(aIm, bIm));
  }
}

}  // namespace

const StageAngle& StageAngleFor(int log2H) {
  if (log2H < 0 || log2H > 14) throw std::out_of_range("StageAngleFor: half-span outside 1..16384");
  return kStageAngles[log2H];
}

void ComputeFFT(float* Re, float* Im, std::uint16_t N) {
#if VORBLIN_HAVE_AVX2_LANES
  detail::ComputeFFT(Re, Im, N, processorHasAvx2() ? detail::Lanes::Widest : detail::Lanes::Baseline);
#else
  detail::ComputeFFT(Re, Im, N, detail::Lanes::Baseline);
#endif
}

void detail::ComputeFFT(float* Re, float* Im, std::uint16_t N, Lanes lanes) {
  if (!IsTransformLength(N))
    throw std::invalid_argument("ComputeFFT: the length must be a power of two from 1 to 32768");

  const std::int32_t n = N;
  const int M = log2OfPowerOfTwo(n);

  for (int stage = 0; stage < M; ++stage) {
    const int log2H = M - 1 - stage;
    const std::int32_t H = std::int32_t{1} << log2H;
    const Twiddles& w = twiddlesFor(log2H);
    if (n < 8) scalarStage(Re, Im, n, H, w);
#if VORBLIN_HAVE_AVX2_LANES
    else if (lanes == Lanes::Widest && n >= 16) {
      if (H >= 8) widerStage(Re, Im, n, H, w);
      else if (H == 4) halfSpanFourStageWide(Re, Im, n, w);
      else if (H == 2) halfSpanTwoStageWide(Re, Im, n, w);
      else halfSpanOneStageWide(Re, Im, n, w);
    }
#endif
    else if (H >= 4)
      wideStage(Re, Im, n, H, w);
    else if (H == 2) halfSpanTwoStage(Re, Im, n, w);
    else halfSpanOneStage(Re, Im, n, w);
  }

  for (const auto& [i, j] : bitReversalFor(M)) {
    std::swap(Re[i], Re[j]);
    std::swap(Im[i], Im[j]);
  }
}

void FillArray(float* A, std::int32_t Count, float Value) {
  const lanes::F4 four = {Value, Value, Value, Value};
  std::int32_t i = 0;
  for (; i + 4 <= Count; i += 4) lanes::store(A + i, four);
  for (; i < Count; ++i) A[i] = Value;
}

}  // namespace vorblin
