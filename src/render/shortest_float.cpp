#include "render/shortest_float.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vorblin {
namespace {

// "00" "01" ... "99": two digits at a time.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

int digitCount(std::uint32_t v) {
  // floor(log10(2) * bit width) is the count or one less.
  const int guess = ((32 - __builtin_clz(v | 1)) * 1233) >> 12;
  return guess + (v >= kPowersOfTen[guess] ? 1 : 0);
}

// Writes the low `n` decimal digits of `v` (with leading zeros) ending just
// before `end`.
void writeDigits(char* end, std::uint64_t v, int n) {
  while (n >= 2) {
    const auto pair = static_cast<unsigned>(v % 100);
    v /= 100;
    end -= 2;
    std::memcpy(end, kPairs + 2 * pair, 2);
    n -= 2;
  }
  if (n == 1) *--end = static_cast<char>('0' + v % 10);
}

}  // namespace

char* WriteShortest(char* out, float value) {
  if (!std::isfinite(value)) return std::to_chars(out, out + kShortestFloatMaxChars, value).ptr;
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0f) {
    *out++ = '0';
    return out;
  }
  // value = digits * 10^exponent with the fewest digits that read back.
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  std::uint32_t digits = decimal.significand;
  int exponent = decimal.exponent;
  while (digits % 10 == 0) {  // the fewest digits, without trailing zeros
    digits /= 10;
    ++exponent;
  }
  const int n = digitCount(digits);
  const int scientificExponent = exponent + n - 1;  // value = d.ddd * 10^scientificExponent

  // Lengths without the sign. A float's exponent stays within +-45, so the
  // scientific form always has two exponent digits.
  const int scientificLength = n + (n > 1 ? 1 : 0) + 4;
  int fixedLength;
  if (exponent >= 0)
    fixedLength = n + exponent;  // a whole number
  else if (scientificExponent >= 0)
    fixedLength = n + 1;  // digits with a point among them
  else
    fixedLength = n + 1 - scientificExponent;  // "0.", zeros, digits

  if (fixedLength <= scientificLength) {
    if (exponent >= 0) {
      // A whole number below 10^14: the float is that integer, written exactly.
      const auto whole = static_cast<std::uint64_t>(value);
      const int wholeDigits = whole < kPowersOfTen[9] ? digitCount(static_cast<std::uint32_t>(whole))
                                                      : 9 + digitCount(static_cast<std::uint32_t>(whole / kPowersOfTen[9]));
      writeDigits(out + wholeDigits, whole, wholeDigits);
      return out + wholeDigits;
    }
    if (scientificExponent >= 0) {
      // All digits one place to the right, then the integer part back left
      // over the point's place.
      const int intDigits = scientificExponent + 1;
      writeDigits(out + 1 + n, digits, n);
      for (int i = 0; i < intDigits; ++i) out[i] = out[i + 1];
      out[intDigits] = '.';
      return out + fixedLength;
    }
    const int zeros = -scientificExponent - 1;
    out[0] = '0';
    out[1] = '.';
    std::memset(out + 2, '0', static_cast<std::size_t>(zeros));
    writeDigits(out + fixedLength, digits, n);
    return out + fixedLength;
  }

  // d[.ddd]e±XX
  char* p = out;
  if (n > 1) {
    writeDigits(p + n + 1, digits, n - 1);  // the digits after the point
    p[0] = static_cast<char>('0' + digits / kPowersOfTen[n - 1]);
    p[1] = '.';
    p += n + 1;
  } else {
    *p++ = static_cast<char>('0' + digits);
  }
  *p++ = 'e';
  int e = scientificExponent;
  if (e < 0) {
    *p++ = '-';
    e = -e;
  } else {
    *p++ = '+';
  }
  std::memcpy(p, kPairs + 2 * e, 2);
  return p + 2;
}

}  // namespace vorblin
