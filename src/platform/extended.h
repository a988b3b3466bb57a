#pragma once
// Extended-precision arithmetic and the errors it raises.
//
// The analysis and drawing code computes intermediate results with a 64-bit
// significand (x87 80-bit long double) and rounds to float only where a value
// is stored. Division by zero, invalid operations and overflow are reported
// as errors with fixed messages instead of producing infinities or NaNs.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

static_assert(LDBL_MANT_DIG == 64,
              "Vorblin needs a long double with a 64-bit significand (the x87 80-bit "
              "extended format). MSVC's long double is a plain double: build with "
              "GCC or clang (MinGW-w64) on Windows.");

namespace vorblin {

// An error that escapes an event handler and is shown in the application's
// error box; what() is the text shown.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDivisionByZero = "Floating point division by zero";
inline constexpr const char* kInvalidOperation = "Invalid floating point operation";
inline constexpr const char* kOverflow = "Floating point overflow";

// a / b in extended precision; throws Error(kDivisionByZero) when b is zero.
inline long double divide(long double a, long double b) {
  if (b == 0.0L) throw Error(kDivisionByZero);
  return a / b;
}

// Rounds to the nearest integer, ties to even. Throws Error(kInvalidOperation)
// when the value is not finite or does not fit in 64 bits.
inline std::int64_t roundToInt64(long double v) {
  if (!std::isfinite(v) || v >= 9223372036854775808.0L || v < -9223372036854775808.0L)
    throw Error(kInvalidOperation);
  return std::llrint(v);
}

}  // namespace vorblin
