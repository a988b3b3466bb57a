#include "analysis/fft.h"

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/extended.h"
#include "analysis/extended_lanes.h"
#include "analysis/fft_butterflies.h"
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
  // Every part passes lanes::IsProductTwiddle (true of every table; the
  // cheaper test of TwiddleProductToFloat is used only where it holds).
  bool productTwiddles = true;
  // For butterflies on real data (realGroup): which bits of the float
  // products to clear, per offset, so that they become the stored results.
  std::vector<std::int32_t> clearRe, clearReAtZero, clearIm, clearImAtZero;
  butterflies::RealTwiddles real() const {
    return {re.data(), im.data(), clearReAtZero.data(), clearRe.data(), clearImAtZero.data(), clearIm.data()};
  }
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
    for (std::int32_t j = 0; j < H; ++j) {
      t.productTwiddles = t.productTwiddles && lanes::IsProductTwiddle(t.re[j]) && lanes::IsProductTwiddle(t.im[j]);
      std::int32_t clearReAtZero, clearRe, clearImAtZero, clearIm;
      butterflies::realClearMasks(t.re[j], t.im[j], clearReAtZero, clearRe, clearImAtZero, clearIm);
      t.clearReAtZero.push_back(clearReAtZero);
      t.clearRe.push_back(clearRe);
      t.clearImAtZero.push_back(clearImAtZero);
      t.clearIm.push_back(clearIm);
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

// The lowest `bits` bits of v (bits <= 16) in reverse order.
constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v)
    for (int b = 0; b < 8; ++b)
      if (v & (1 << b)) t[v] |= static_cast<std::uint8_t>(1 << (7 - b));
  return t;
}();
inline std::int32_t reversedBits(std::int32_t v, int bits) {
  const std::int32_t both = (kReversedBytes[v & 0xFF] << 8) | kReversedBytes[(v >> 8) & 0xFF];
  return both >> (16 - bits);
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

using namespace butterflies;

bool isUnitTwiddle(const Twiddles& w) { return w.re[0] == 1.0f && w.im[0] == 0.0f && !std::signbit(w.im[0]); }

// ---- The baseline lanes (SSE2, NEON) ----

// Four butterflies, on the cells a (upper) and b (lower) given lane by lane;
// returns the new a and b.
inline void butterfly4(lanes::F4& aRe, lanes::F4& aIm, lanes::F4& bRe, lanes::F4& bIm, const lanes::Twiddle4& w) {
  const lanes::F4 d1 = aRe - bRe;
  const lanes::F4 d2 = aIm - bIm;
  aRe = aRe + bRe;
  aIm = aIm + bIm;
  lanes::TwiddleProductToFloat(d1, d2, w, bRe, bIm);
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

// H = 1: eight cells hold four groups, a0 b0 a1 b1 | a2 b2 a3 b3; the
// twiddle is (1, +0). False when a value was infinite or NaN.
bool halfSpanOneStage(float* Re, float* Im, std::int32_t n) {
  using lanes::F4;
  F4 acc = {};
  for (std::int32_t g = 0; g < n; g += 8) {
    const F4 re0 = lanes::load(Re + g), re1 = lanes::load(Re + g + 4);
    const F4 im0 = lanes::load(Im + g), im1 = lanes::load(Im + g + 4);
    F4 aRe = lanes::shuffle<0, 2, 4, 6>(re0, re1), bRe = lanes::shuffle<1, 3, 5, 7>(re0, re1);
    F4 aIm = lanes::shuffle<0, 2, 4, 6>(im0, im1), bIm = lanes::shuffle<1, 3, 5, 7>(im0, im1);
    unitButterflies<4>(aRe, aIm, bRe, bIm, acc);
    lanes::store(Re + g, lanes::shuffle<0, 4, 1, 5>(aRe, bRe));
    lanes::store(Re + g + 4, lanes::shuffle<2, 6, 3, 7>(aRe, bRe));
    lanes::store(Im + g, lanes::shuffle<0, 4, 1, 5>(aIm, bIm));
    lanes::store(Im + g + 4, lanes::shuffle<2, 6, 3, 7>(aIm, bIm));
  }
  return finite<4>(acc);
}

bool realGroupBaseline(float* re, float* im, std::int32_t H, const Twiddles& w, bool writeUpperIm) {
  return realGroupLanes<4>(re, im, H, w.real(), writeUpperIm);
}

#if VORBLIN_HAVE_AVX2_LANES
// ---- AVX2 with FMA ----

#define VORBLIN_AVX2_FMA_FN __attribute__((target("avx2,fma")))
#define VORBLIN_AVX2_FMA_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Eight butterflies on processors with AVX2: the upper cells a and lower
// cells b given lane by lane; returns the new a and b.
VORBLIN_AVX2_FMA_INLINE void butterfly8(lanes::avx2::F8& aRe, lanes::avx2::F8& aIm, lanes::avx2::F8& bRe,
                                        lanes::avx2::F8& bIm, const lanes::avx2::Twiddle8& w) {
  const lanes::avx2::F8 d1 = aRe - bRe, d2 = aIm - bIm;
  aRe = aRe + bRe;
  aIm = aIm + bIm;
  lanes::avx2::TwiddleProductToFloat(d1, d2, w, bRe, bIm);
}

// H >= 8: eight consecutive offsets at a time.
VORBLIN_AVX2_FMA_FN void widerStage(float* Re, float* Im, std::int32_t n, std::int32_t H, const Twiddles& w) {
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

VORBLIN_AVX2_FMA_FN bool realGroupWide(float* re, float* im, std::int32_t H, const Twiddles& w, bool writeUpperIm) {
  return realGroupLanes<8>(re, im, H, w.real(), writeUpperIm);
}

#endif

// ---- The last three stages and the bit reversal together ----
//
// The stages of half-span 4, 2 and 1 work within blocks of 8 consecutive
// cells: an 8-point transform of each block. The bit reversal then sends
// cell p of block b (b < 2^(M−3)) to rev3(p)·2^(M−3) + rev(b), rev of M−3
// bits. Eight blocks b = B + rev3(l)·2^(M−6) (l = 0..7, B < 2^(M−6)) are
// transformed side by side, block b in lane l: their cells are rows
// rev3(l) of the 8 × 2^(M−3) matrix of cells, columns 8B .. 8B+7, so
// loading those rows and transposing them puts cell p of every block in
// vector p. The butterflies are then the same ones as in the three stages,
// each vector of eight with one twiddle. And since rev(b) = rev(B) + l,
// vector p after the last stage goes, as it is, to the eight consecutive
// cells rev3(p)·2^(M−3) + rev(B) .. + 7: columns 8B' .. 8B'+7 of row
// rev3(p), B' = rev(B) / 8 (the reversal of B's M−6 bits). B and B' swap
// columns; both are read before either is written.
//
// Their twiddles: offset 0 is (1, +0) (unitButterflies), half-span 4's
// offset 2 has a zero real part (axisButterflies), the others go through
// TwiddleProductToFloat.

enum class TailKind { Unit, Axis, Product };

struct TailTwiddle {
  TailKind kind = TailKind::Product;
  float ur = 0, ui = 0;
  lanes::Twiddle4 four{};
#if VORBLIN_HAVE_AVX2_LANES
  lanes::avx2::Twiddle8 eight{};
#endif
};

// The twiddles of half-span 4 (offsets 0-3), 2 (0-1) and 1 (0), in that
// order; `usable` unless a table fails the checks the kernels rely on.
struct TailPlan {
  TailTwiddle t[7];
  bool usable = true;
};

const TailPlan& tailPlan() {
  static const TailPlan plan = [] {
    TailPlan p;
    int k = 0;
    for (int log2H : {2, 1, 0}) {
      const Twiddles& w = twiddlesFor(log2H);
      p.usable = p.usable && w.productTwiddles;
      for (std::int32_t j = 0; j < (std::int32_t{1} << log2H); ++j, ++k) {
        TailTwiddle& t = p.t[k];
        t.ur = w.re[j];
        t.ui = w.im[j];
        if (t.ur == 1.0f && t.ui == 0.0f && !std::signbit(t.ui)) t.kind = TailKind::Unit;
        else if ((t.ur == 0.0f) != (t.ui == 0.0f)) t.kind = TailKind::Axis;
        t.four = lanes::widenTwiddles(lanes::F4{t.ur, t.ur, t.ur, t.ur}, lanes::F4{t.ui, t.ui, t.ui, t.ui});
#if VORBLIN_HAVE_AVX2_LANES
        for (int l = 0; l < 8; ++l) {
          t.eight.ur[l] = t.ur;
          t.eight.ui[l] = t.ui;
        }
#endif
      }
    }
    // The kinds the tail is written for.
    constexpr TailKind kKinds[7] = {TailKind::Unit, TailKind::Product, TailKind::Axis, TailKind::Product,
                                    TailKind::Unit, TailKind::Product, TailKind::Unit};
    for (int i = 0; i < 7; ++i) p.usable = p.usable && p.t[i].kind == kKinds[i];
    return p;
  }();
  return plan;
}

// Eight lanes as two baseline vectors.
struct TailBaseline {
  struct V {
    lanes::F4 h[2];
  };

  // The 4 × 4 transpose of rows r0..r3.
  static VORBLIN_INLINE void transpose(lanes::F4 r0, lanes::F4 r1, lanes::F4 r2, lanes::F4 r3, lanes::F4& c0,
                                       lanes::F4& c1, lanes::F4& c2, lanes::F4& c3) {
    using lanes::shuffle;
    const lanes::F4 t0 = shuffle<0, 4, 1, 5>(r0, r1), t1 = shuffle<2, 6, 3, 7>(r0, r1);
    const lanes::F4 t2 = shuffle<0, 4, 1, 5>(r2, r3), t3 = shuffle<2, 6, 3, 7>(r2, r3);
    c0 = shuffle<0, 1, 4, 5>(t0, t2);
    c1 = shuffle<2, 3, 6, 7>(t0, t2);
    c2 = shuffle<0, 1, 4, 5>(t1, t3);
    c3 = shuffle<2, 3, 6, 7>(t1, t3);
  }
  // The rows x at p + x·stride (8 cells each) transposed: c[p] holds
  // column p, lane l from row rev3(l) (rows 0, 4, 2, 6, 1, 5, 3, 7).
  static VORBLIN_INLINE void columns(const float* p, std::int32_t stride, V& c0, V& c1, V& c2, V& c3, V& c4, V& c5,
                                     V& c6, V& c7) {
    using lanes::load;
    const float *x0 = p, *x1 = p + stride, *x2 = p + 2 * stride, *x3 = p + 3 * stride, *x4 = p + 4 * stride,
                *x5 = p + 5 * stride, *x6 = p + 6 * stride, *x7 = p + 7 * stride;
    transpose(load(x0), load(x4), load(x2), load(x6), c0.h[0], c1.h[0], c2.h[0], c3.h[0]);
    transpose(load(x0 + 4), load(x4 + 4), load(x2 + 4), load(x6 + 4), c4.h[0], c5.h[0], c6.h[0], c7.h[0]);
    transpose(load(x1), load(x5), load(x3), load(x7), c0.h[1], c1.h[1], c2.h[1], c3.h[1]);
    transpose(load(x1 + 4), load(x5 + 4), load(x3 + 4), load(x7 + 4), c4.h[1], c5.h[1], c6.h[1], c7.h[1]);
  }
  static VORBLIN_INLINE void put(float* p, const V& v) {
    lanes::store(p, v.h[0]);
    lanes::store(p + 4, v.h[1]);
  }

  struct Acc {
    lanes::F4 a = {};
  };
  static VORBLIN_INLINE bool finite(const Acc& acc) { return vorblin::finite<4>(acc.a); }

  static VORBLIN_INLINE void unit(V& aRe, V& aIm, V& bRe, V& bIm, Acc& acc) {
    unitButterflies<4>(aRe.h[0], aIm.h[0], bRe.h[0], bIm.h[0], acc.a);
    unitButterflies<4>(aRe.h[1], aIm.h[1], bRe.h[1], bIm.h[1], acc.a);
  }
  static VORBLIN_INLINE void axis(const TailTwiddle& t, V& aRe, V& aIm, V& bRe, V& bIm) {
    axisButterflies(aRe.h[0], aIm.h[0], bRe.h[0], bIm.h[0], t.ur, t.ui, t.four);
    axisButterflies(aRe.h[1], aIm.h[1], bRe.h[1], bIm.h[1], t.ur, t.ui, t.four);
  }
  static VORBLIN_INLINE void product(const TailTwiddle& t, V& aRe, V& aIm, V& bRe, V& bIm) {
    butterfly4(aRe.h[0], aIm.h[0], bRe.h[0], bIm.h[0], t.four);
    butterfly4(aRe.h[1], aIm.h[1], bRe.h[1], bIm.h[1], t.four);
  }
};

// The tail for lanes K, as a function with the attributes ATTR (a macro,
// since a template cannot carry a target attribute): `columns` does the
// eight-point transforms of the blocks in columns col .. col+7 (cells of row
// x at col + x·S) and stores vector p's results, row r = rev3(p), at
// out + r·outStride. False when a value was infinite or NaN.
#define VORBLIN_DEFINE_TAIL_STAGES(NAME, ATTR, K)                                                 \
  ATTR bool NAME(float* Re, float* Im, int M, const TailPlan& plan) {                             \
    const std::int32_t S = std::int32_t{1} << (M - 3);                                            \
    const int bBits = M - 6;                                                                      \
    K::Acc acc;                                                                                   \
    alignas(32) float keepRe[64], keepIm[64];                                                     \
    auto columns = [&](std::int32_t col, float* outRe, float* outIm, std::int32_t outStride) ATTR \
        __attribute__((always_inline)) {                                                          \
      K::V re0, re1, re2, re3, re4, re5, re6, re7, im0, im1, im2, im3, im4, im5, im6, im7;        \
      K::columns(Re + col, S, re0, re1, re2, re3, re4, re5, re6, re7);                            \
      K::columns(Im + col, S, im0, im1, im2, im3, im4, im5, im6, im7);                            \
      const TailTwiddle* t = plan.t;                                                              \
      /* H = 4: offsets 0 (1, +0), 1, 2 (real part zero), 3 */                                    \
      K::unit(re0, im0, re4, im4, acc);                                                           \
      K::product(t[1], re1, im1, re5, im5);                                                       \
      K::axis(t[2], re2, im2, re6, im6);                                                          \
      K::product(t[3], re3, im3, re7, im7);                                                       \
      /* H = 2: offsets 0 (1, +0), 1 */                                                           \
      K::unit(re0, im0, re2, im2, acc);                                                           \
      K::product(t[5], re1, im1, re3, im3);                                                       \
      K::unit(re4, im4, re6, im6, acc);                                                           \
      K::product(t[5], re5, im5, re7, im7);                                                       \
      /* H = 1: (1, +0) */                                                                        \
      K::unit(re0, im0, re1, im1, acc);                                                           \
      K::unit(re2, im2, re3, im3, acc);                                                           \
      K::unit(re4, im4, re5, im5, acc);                                                           \
      K::unit(re6, im6, re7, im7, acc);                                                           \
      /* Vector p to row rev3(p). */                                                              \
      K::put(outRe, re0);                                                                         \
      K::put(outIm, im0);                                                                         \
      K::put(outRe + 4 * outStride, re1);                                                         \
      K::put(outIm + 4 * outStride, im1);                                                         \
      K::put(outRe + 2 * outStride, re2);                                                         \
      K::put(outIm + 2 * outStride, im2);                                                         \
      K::put(outRe + 6 * outStride, re3);                                                         \
      K::put(outIm + 6 * outStride, im3);                                                         \
      K::put(outRe + 1 * outStride, re4);                                                         \
      K::put(outIm + 1 * outStride, im4);                                                         \
      K::put(outRe + 5 * outStride, re5);                                                         \
      K::put(outIm + 5 * outStride, im5);                                                         \
      K::put(outRe + 3 * outStride, re6);                                                         \
      K::put(outIm + 3 * outStride, im6);                                                         \
      K::put(outRe + 7 * outStride, re7);                                                         \
      K::put(outIm + 7 * outStride, im7);                                                         \
    };                                                                                            \
    for (std::int32_t B = 0; B < (std::int32_t{1} << bBits); ++B) {                               \
      const std::int32_t partner = reversedBits(B, bBits);                                        \
      if (partner < B) continue;                                                                  \
      if (partner == B) {                                                                         \
        columns(8 * B, Re + 8 * B, Im + 8 * B, S);                                                \
        continue;                                                                                 \
      }                                                                                           \
      /* B's results go to the partner's columns, which are read first. */                        \
      columns(8 * B, keepRe, keepIm, 8);                                                          \
      columns(8 * partner, Re + 8 * B, Im + 8 * B, S);                                            \
      for (int r = 0; r < 8; ++r) {                                                               \
        std::memcpy(Re + 8 * partner + r * S, keepRe + 8 * r, 8 * sizeof(float));                 \
        std::memcpy(Im + 8 * partner + r * S, keepIm + 8 * r, 8 * sizeof(float));                 \
      }                                                                                           \
    }                                                                                             \
    return K::finite(acc);                                                                        \
  }

VORBLIN_DEFINE_TAIL_STAGES(tailStagesBaseline, , TailBaseline)

#if VORBLIN_HAVE_AVX2_LANES
struct TailWide {
  using V = lanes::avx2::F8;

  // Lanes 0-3 the four cells at p, lanes 4-7 those at q.
  static VORBLIN_AVX2_FMA_INLINE V pair(const float* p, const float* q) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(q), 1);
  }
  // The 4 × 4 transposes of rows r0..r3 within each 128-bit half.
  static VORBLIN_AVX2_FMA_INLINE void transpose(V r0, V r1, V r2, V r3, V& c0, V& c1, V& c2, V& c3) {
    const V t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
    const V t1 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
    const V t2 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
    const V t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
    c0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    c1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    c2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    c3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  }
  // As TailBaseline::columns: lanes 0-3 from rows 0, 4, 2, 6, lanes 4-7
  // from rows 1, 5, 3, 7.
  static VORBLIN_AVX2_FMA_INLINE void columns(const float* p, std::int32_t stride, V& c0, V& c1, V& c2, V& c3, V& c4,
                                              V& c5, V& c6, V& c7) {
    const float *x0 = p, *x1 = p + stride, *x2 = p + 2 * stride, *x3 = p + 3 * stride, *x4 = p + 4 * stride,
                *x5 = p + 5 * stride, *x6 = p + 6 * stride, *x7 = p + 7 * stride;
    transpose(pair(x0, x1), pair(x4, x5), pair(x2, x3), pair(x6, x7), c0, c1, c2, c3);
    transpose(pair(x0 + 4, x1 + 4), pair(x4 + 4, x5 + 4), pair(x2 + 4, x3 + 4), pair(x6 + 4, x7 + 4), c4, c5, c6, c7);
  }
  static VORBLIN_AVX2_FMA_INLINE void put(float* p, const V& v) { lanes::avx2::store(p, v); }

  struct Acc {
    V a = {};
  };
  static VORBLIN_AVX2_FMA_INLINE bool finite(const Acc& acc) { return vorblin::finite<8>(acc.a); }

  static VORBLIN_AVX2_FMA_INLINE void unit(V& aRe, V& aIm, V& bRe, V& bIm, Acc& acc) {
    unitButterflies<8>(aRe, aIm, bRe, bIm, acc.a);
  }
  static VORBLIN_AVX2_FMA_INLINE void axis(const TailTwiddle& t, V& aRe, V& aIm, V& bRe, V& bIm) {
    axisButterflies(aRe, aIm, bRe, bIm, t.ur, t.ui, t.eight);
  }
  static VORBLIN_AVX2_FMA_INLINE void product(const TailTwiddle& t, V& aRe, V& aIm, V& bRe, V& bIm) {
    butterfly8(aRe, aIm, bRe, bIm, t.eight);
  }
};

VORBLIN_DEFINE_TAIL_STAGES(tailStagesWide, VORBLIN_AVX2_FMA_FN, TailWide)
#endif

bool realGroup(float* re, float* im, std::int32_t H, const Twiddles& w, bool writeUpperIm, [[maybe_unused]] bool wide) {
#if VORBLIN_HAVE_AVX2_LANES
  if (wide) return realGroupWide(re, im, H, w, writeUpperIm);
#endif
  return realGroupBaseline(re, im, H, w, writeUpperIm);
}

bool tailStages(float* Re, float* Im, int M, const TailPlan& plan, [[maybe_unused]] bool wide) {
#if VORBLIN_HAVE_AVX2_LANES
  if (wide) return tailStagesWide(Re, Im, M, plan);
#endif
  return tailStagesBaseline(Re, Im, M, plan);
}

bool widestLanesAvailable() {
#if VORBLIN_HAVE_AVX2_LANES
  return processorHasAvx2Fma();
#else
  return false;
#endif
}

// One stage on the groups of cells 0 .. n-1 (a multiple of 2H; the
// transform's length is `length`). False when the stage met an infinite or
// NaN value that the scalar steps would have thrown for and it did not.
bool complexStage(float* Re, float* Im, std::int32_t n, std::int32_t length, std::int32_t H, const Twiddles& w,
                  [[maybe_unused]] bool wide) {
  if (length < 8 || !w.productTwiddles) {
    scalarStage(Re, Im, n, H, w);
    return true;
  }
#if VORBLIN_HAVE_AVX2_LANES
  if (wide && H >= 8) {
    widerStage(Re, Im, n, H, w);
    return true;
  }
#endif
  if (H >= 4) wideStage(Re, Im, n, H, w);
  else if (H == 2) halfSpanTwoStage(Re, Im, n, w);
  else if (isUnitTwiddle(w)) return halfSpanOneStage(Re, Im, n);
  else scalarStage(Re, Im, n, H, w);
  return true;
}

// True when every Im cell is +0 (all bits clear); n >= 16, a power of two.
bool allPositiveZero(const float* Im, std::int32_t n) {
  lanes::S4 any = {};
  for (std::int32_t i = 0; i < n; i += 16) {
    lanes::S4 a, b, c, d;
    std::memcpy(&a, Im + i, sizeof a);
    std::memcpy(&b, Im + i + 4, sizeof b);
    std::memcpy(&c, Im + i + 8, sizeof c);
    std::memcpy(&d, Im + i + 12, sizeof d);
    any |= (a | b) | (c | d);
    if ((i & 255) == 240 && lanes::anyLane(any != 0)) return false;
  }
  return !lanes::anyLane(any != 0);
}

}  // namespace

const StageAngle& StageAngleFor(int log2H) {
  if (log2H < 0 || log2H > 14) throw std::out_of_range("StageAngleFor: half-span outside 1..16384");
  return kStageAngles[log2H];
}

void ComputeFFT(float* Re, float* Im, std::uint16_t N) { detail::ComputeFFT(Re, Im, N, detail::Lanes::Widest); }

void ComputeRealFFT(float* Re, float* Im, std::uint16_t N) {
  detail::ComputeFFT(Re, Im, N, detail::Lanes::Widest, detail::Imaginary::Zero);
}

// The stages in order, each butterfly's operations as stated, and within a
// stage whatever order and grouping of the butterflies is cheapest:
//  - group 0 of a stage whose cells all have Im = +0 (the first stage of a
//    real input and then group 0 of each stage, H >= 8): realGroup, float
//    products;
//  - the other groups of stages with H >= 8: four or eight butterflies at a
//    time through TwiddleProductToFloat (doubles, the tie test, the test of
//    the differences' range, the scalar steps for the rare rest);
//  - from 64 points on, the last three stages and the bit reversal
//    together (tailStages); below, the short stages and the swapping walk.
// A stage that met an infinite or NaN difference, for which the scalar
// steps throw, throws as they do (the float shortcuts notice at the end of
// the stage, the rest at once).
void detail::ComputeFFT(float* Re, float* Im, std::uint16_t N, Lanes lanes, Imaginary imaginary) {
  if (!IsTransformLength(N))
    throw std::invalid_argument("ComputeFFT: the length must be a power of two from 1 to 32768");

  const std::int32_t n = N;
  const int M = log2OfPowerOfTwo(n);
  const bool wide = lanes == Lanes::Widest && widestLanesAvailable();

  // Cells 0 .. realCells-1 have Im = +0; the real-data butterflies serve
  // group 0 of a stage while it lies within them (n >= 16: H >= 8 there).
  std::int32_t realCells = 0;
  if (imaginary == Imaginary::Zero) {
    if (n >= 16) realCells = n;
    else FillArray(Im, n, 0.0f);
  } else if (imaginary == Imaginary::Read && n >= 16 && allPositiveZero(Im, n)) {
    realCells = n;
  }

  // From 64 points on, the last three stages and the bit reversal go
  // together (tailStages).
  const TailPlan* tail = nullptr;
  if (M >= 6 && tailPlan().usable) tail = &tailPlan();
  const int lastStage = tail ? M - 3 : M;

  for (int stage = 0; stage < lastStage; ++stage) {
    const int log2H = M - 1 - stage;
    const std::int32_t H = std::int32_t{1} << log2H;
    const Twiddles& w = twiddlesFor(log2H);
    std::int32_t from = 0;
    bool finite = true;
    if (realCells == 2 * H && H >= 8) {
      finite = realGroup(Re, Im, H, w, stage == 0 && imaginary == Imaginary::Zero, wide);
      from = 2 * H;
      realCells = H;
    }
    if (from < n) finite = complexStage(Re + from, Im + from, n - from, n, H, w, wide) && finite;
    if (!finite) throw Error(kInvalidOperation);
  }

  if (tail) {
    if (!tailStages(Re, Im, M, *tail, wide)) throw Error(kInvalidOperation);
    return;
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
