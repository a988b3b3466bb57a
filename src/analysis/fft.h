#pragma once
// In-place radix-2 decimation-in-frequency FFT on single-precision arrays,
// with every intermediate result in extended precision (64-bit significand)
// and rounding to float only where a value is stored. The rounding points are
// fixed so that the results are reproducible to the last bit, on every
// platform.

#include <cstdint>

namespace vorblin {

// True for the lengths ComputeFFT accepts: powers of two from 1 to 32768.
constexpr bool IsTransformLength(std::uint32_t n) { return n != 0 && n <= 32768 && (n & (n - 1)) == 0; }

// Forward, unnormalised transform of the N complex values (Re[n], Im[n]),
// result in natural order. Throws std::invalid_argument for a length that is
// not a power of two (such lengths would leave cells out, divide by a zero
// half-span or never finish the bit reversal).
void ComputeFFT(float* Re, float* Im, std::uint16_t N);

// The same transform of a real input: Im is not read, only written. The
// result is ComputeFFT's with every Im cell +0 beforehand, bit for bit, and
// it is cheaper than clearing Im and calling ComputeFFT.
void ComputeRealFFT(float* Re, float* Im, std::uint16_t N);

namespace detail {
// Which vector unit the transform uses: the baseline of the platform (SSE2
// on x86-64, NEON on aarch64) or the widest one the processor offers (AVX2
// with FMA on x86-64 where present, else the baseline). The results are the
// same bit for bit; ComputeFFT picks Widest, tests run both.
enum class Lanes { Baseline, Widest };
// How Im is taken: Read as given (the butterflies for real data serve where
// every Im cell is +0, as ComputeFFT does); ReadAsComplex as given, without
// those butterflies (for tests); Zero not read, every cell +0 (as
// ComputeRealFFT does). The results are the same bit for bit.
enum class Imaginary { Read, ReadAsComplex, Zero };
void ComputeFFT(float* Re, float* Im, std::uint16_t N, Lanes lanes, Imaginary imaginary = Imaginary::Read);
}  // namespace detail

// The per-stage constants for half-span H = 2^log2H (log2H 0..14): the angle
// π/H and its cosine and negated sine, each formed with a 64-bit significand
// and stored as float.
struct StageAngle {
  float a, c, s;
};
const StageAngle& StageAngleFor(int log2H);

// Sets cells 0..Count-1 of A to Value, in ascending order; Count <= 0 changes nothing.
void FillArray(float* A, std::int32_t Count, float Value);

}  // namespace vorblin
