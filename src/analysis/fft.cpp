#include "analysis/fft.h"

#include <stdexcept>
#include <utility>

#include "platform/extended.h"

namespace vorblin {
namespace {

// π/H, cos(π/H) and −sin(π/H) for H = 1, 2, 4, …, 16384: the quotient of the
// 64-bit π by H stored as float, then the cosine and sine of that float at
// 64 bits, stored as float. They depend on H alone, so they are constants
// rather than a cosine and a sine per stage.
constexpr StageAngle kStageAngles[15] = {
    {0x1.921fb6p+1f, -0x1p+0f, 0x1.777a5cp-24f},         // H = 1
    {0x1.921fb6p+0f, -0x1.777a5cp-25f, -0x1p+0f},        // H = 2
    {0x1.921fb6p-1f, 0x1.6a09e6p-1f, -0x1.6a09e6p-1f},   // H = 4
    {0x1.921fb6p-2f, 0x1.d906bcp-1f, -0x1.87de2cp-2f},   // H = 8
    {0x1.921fb6p-3f, 0x1.f6297cp-1f, -0x1.8f8b84p-3f},   // H = 16
    {0x1.921fb6p-4f, 0x1.fd88dap-1f, -0x1.917a6cp-4f},   // H = 32
    {0x1.921fb6p-5f, 0x1.ff621ep-1f, -0x1.91f66p-5f},    // H = 64
    {0x1.921fb6p-6f, 0x1.ffd886p-1f, -0x1.92156p-6f},    // H = 128
    {0x1.921fb6p-7f, 0x1.fff622p-1f, -0x1.921d2p-7f},    // H = 256
    {0x1.921fb6p-8f, 0x1.fffd88p-1f, -0x1.921f1p-8f},    // H = 512
    {0x1.921fb6p-9f, 0x1.ffff62p-1f, -0x1.921f8cp-9f},   // H = 1024
    {0x1.921fb6p-10f, 0x1.ffffd8p-1f, -0x1.921facp-10f}, // H = 2048
    {0x1.921fb6p-11f, 0x1.fffff6p-1f, -0x1.921fb4p-11f}, // H = 4096
    {0x1.921fb6p-12f, 0x1.fffffep-1f, -0x1.921fb6p-12f}, // H = 8192
    {0x1.921fb6p-13f, 0x1p+0f, -0x1.921fb6p-13f},        // H = 16384
};

// The base-2 logarithm of a power of two: exact, so rounding it to the
// nearest integer changes nothing.
int log2OfPowerOfTwo(std::int32_t n) {
  int m = 0;
  while ((std::int32_t{1} << m) < n) ++m;
  return m;
}

}  // namespace

const StageAngle& StageAngleFor(int log2H) {
  if (log2H < 0 || log2H > 14) throw std::out_of_range("StageAngleFor: half-span outside 1..16384");
  return kStageAngles[log2H];
}

void ComputeFFT(float* Re, float* Im, std::uint16_t N) {
  if (!IsTransformLength(N))
    throw std::invalid_argument("ComputeFFT: the length must be a power of two from 1 to 32768");

  const std::int32_t n = N;
  const int M = log2OfPowerOfTwo(n);

  std::int32_t L = 2 * n;
  for (int stage = 0; stage < M; ++stage) {
    L /= 2;
    const std::int32_t H = L / 2;
    const StageAngle& angle = kStageAngles[M - 1 - stage];  // H = 2^(M-1-stage)
    const float c = angle.c;
    const float s = angle.s;

    float ur = 1.0f;
    float ui = 0.0f;
    for (std::int32_t j = 1; j <= H; ++j) {
      for (std::int32_t i = j - 1; i < n; i += L) {
        const std::int32_t k = i + H;
        // A sum of two floats rounded to 64 bits and then to float is the
        // sum rounded to float directly (64 >= 2 × 24 + 2 bits).
        const float t1 = Re[i] + Re[k];
        const float t2 = Im[i] + Im[k];
        const float d1 = Re[i] - Re[k];
        const float d2 = Im[i] - Im[k];
        Re[k] = MulSubToFloat(d1, ur, d2, ui);
        Im[k] = MulAddToFloat(d1, ui, d2, ur);
        Re[i] = t1;
        Im[i] = t2;
      }
      // Rotate the twiddle by e^(-ia); this also runs after the last group.
      const float u0 = ur;
      ur = MulSubToFloat(u0, c, ui, s);
      ui = MulAddToFloat(ui, c, u0, s);
    }
  }

  if (n < 2) return;
  std::int32_t j = 0;
  for (std::int32_t i = 0; i <= n - 2; ++i) {
    if (i < j) {
      std::swap(Re[i], Re[j]);
      std::swap(Im[i], Im[j]);
    }
    std::int32_t k = n / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
}

void FillArray(float* A, std::int32_t Count, float Value) {
  for (std::int32_t i = 0; i < Count; ++i) A[i] = Value;
}

}  // namespace vorblin
