#include "render/shortest_float.h"

#include <fmt/format.h>

#include <bit>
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

static_assert(std::endian::native == std::endian::little, "the digits are assembled in little-endian words");

// The eight decimal digits of v < 10^8 as characters, the first in the
// lowest byte: both four-digit halves, then their pairs, then their digits
// are split at once in the lanes of one 64-bit word.
std::uint64_t eightDigits(std::uint32_t v) {
  std::uint64_t x = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;  // /100 in each 32-bit lane
  x = hundreds | ((x - 100 * hundreds) << 16);
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;  // /10 in each 16-bit lane
  x = tens | ((x - 10 * tens) << 8);
  return x | 0x3030303030303030ull;
}

// Sixteen characters, the first in the lowest byte (a GCC and Clang extension).
__extension__ typedef unsigned __int128 Text16;

void store(char* to, Text16 text) { std::memcpy(to, &text, sizeof text); }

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

  // The n digits as characters in a register, the first in the lowest
  // byte; they are stored as whole 16-byte words, never read back from
  // memory, and what lands after the text is scratch in the caller's room.
  const Text16 nine = static_cast<Text16>('0' + digits / 100000000) |
                      (static_cast<Text16>(eightDigits(digits % 100000000)) << 8);
  const Text16 text = nine >> (8 * (9 - n));

  if (fixedLength <= scientificLength) {
    if (exponent > 0) {
      // A whole number below 10^14 that ends in zeros: the float is that
      // integer, written with its exact digits, which need not end in zeros.
      const auto whole = static_cast<std::uint64_t>(value);
      const int wholeDigits = whole < kPowersOfTen[9] ? digitCount(static_cast<std::uint32_t>(whole))
                                                      : 9 + digitCount(static_cast<std::uint32_t>(whole / kPowersOfTen[9]));
      writeDigits(out + wholeDigits, whole, wholeDigits);
      return out + wholeDigits;
    }
    if (scientificExponent >= 0) {
      // The integer digits, the point, the others (for a whole number the
      // point lies after the text's end).
      const int intDigits = scientificExponent + 1;
      store(out, text);
      store(out + intDigits + 1, text >> (8 * intDigits));
      out[intDigits] = '.';
      return out + fixedLength;
    }
    // "0.", at most three zeros (a fourth makes the scientific form shorter), the digits.
    std::memcpy(out, "0.000000", 8);
    store(out + 1 - scientificExponent, text);
    return out + fixedLength;
  }
  // d[.ddd]e±XX
  char* p;
  if (n > 1) {
    store(out, text);
    store(out + 2, text >> 8);
    out[1] = '.';
    p = out + n + 1;
  } else {
    out[0] = static_cast<char>(text);
    p = out + 1;
  }
  const int e = scientificExponent < 0 ? -scientificExponent : scientificExponent;
  p[0] = 'e';
  p[1] = scientificExponent < 0 ? '-' : '+';
  std::memcpy(p + 2, kPairs + 2 * e, 2);
  return p + 4;
}

}  // namespace vorblin
