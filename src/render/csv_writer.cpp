#include "render/csv_writer.h"

// Dragonbox compiled here, where the compiler can fit it to its one use.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "output/pending_output.h"

namespace vorblin {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// The longest line: 511 magnitudes of at most 15 characters ("-1.17549435e-38")
// plus a separator each, the index and time, and ShortestFloat's scratch
// after the last; rounded up generously.
constexpr std::size_t kLongestLine = 512 * 32;

// "00" to "99".
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digits of `d` < 10^9 (a float's shortest digits have at most nine).
int digitCount(std::uint32_t d) {
  return 1 + (d >= 10) + (d >= 100) + (d >= 1000) + (d >= 10000) + (d >= 100000) + (d >= 1000000) + (d >= 10000000) +
         (d >= 100000000);
}

void pairAt(char* at, std::uint32_t twoDigits) { std::memcpy(at, kPairs + 2 * twoDigits, 2); }

// Writes the decimal digits of `d` so that the last one is just before `end`.
void digitsBefore(char* end, std::uint32_t d) {
  if (d >= 10000) {  // the last four apart, so that the two halves do not wait on each other
    const std::uint32_t low = d % 10000;
    d /= 10000;
    pairAt(end - 2, low % 100);
    pairAt(end - 4, low / 100);
    end -= 4;
  }
  while (d >= 100) {
    end -= 2;
    pairAt(end, d % 100);
    d /= 100;
  }
  if (d >= 10) {
    pairAt(end - 2, d);
  } else {
    end[-1] = static_cast<char>('0' + d);
  }
}

// Any float, in the forms that the fast path below leaves: zero, infinities,
// NaN, whole numbers, the scientific form, powers of two and subnormals.
[[gnu::noinline]] char* anyFloat(char* out, float v) {
  // Zero, infinities and NaN: as std::to_chars writes them.
  if (!std::isfinite(v) || v == 0.0f) return std::to_chars(out, out + kShortestFloatRoom, v).ptr;
  // |v| = d * 10^e, d the shortest digits (no trailing zeros).
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  const std::uint32_t d = decimal.significand;
  const int e = decimal.exponent;
  const int n = digitCount(d);
  const int x = e + n - 1;  // the scientific form's exponent
  // The lengths of the two forms; a float's exponent has two digits.
  const int scientific = n + (n > 1 ? 1 : 0) + 4;
  const int fixed = e >= 0 ? n + e : (x >= 0 ? n + 1 : 2 - e);
  // A whole number written in full: std::to_chars gives its exact digits
  // (33567832, not the shortest 33567830), so it writes those itself.
  if (fixed <= scientific && e > 0) return std::to_chars(out, out + kShortestFloatRoom, v).ptr;
  if (std::signbit(v)) *out++ = '-';
  if (fixed <= scientific) {
    if (e == 0) {  // "ddd"
      digitsBefore(out + n, d);
      return out + n;
    }
    if (x >= 0) {  // "dd.ddd": the digits one place on, the whole part moved back
      digitsBefore(out + n + 1, d);
      std::memmove(out, out + 1, static_cast<std::size_t>(x + 1));
      out[x + 1] = '.';
      return out + n + 1;
    }
    // "0.000ddd"
    out[0] = '0';
    out[1] = '.';
    std::memset(out + 2, '0', static_cast<std::size_t>(-x - 1));
    digitsBefore(out + 2 - e, d);
    return out + 2 - e;
  }
  // "d.ddde+xx" or "de-xx"
  digitsBefore(out + n + 1, d);
  out[0] = out[1];
  char* p = out + 1;
  if (n > 1) {
    *p = '.';
    p = out + n + 1;
  }
  *p++ = 'e';
  *p++ = x < 0 ? '-' : '+';
  std::memcpy(p, kPairs + 2 * (x < 0 ? -x : x), 2);
  return p + 2;
}

// The floats the fast path takes: [0.001, 2^23), where a number that is not
// whole is written in the fixed form ("0.001" to "8388607.5": the scientific
// form is longer for every exponent from -3 to 6). From 2^23 on every float
// is whole.
constexpr std::uint32_t kFastFrom = 0x3a83126f;  // the bits of 0.001f
constexpr std::uint32_t kFastTo = 0x4b000000;    // of 2^23

// For each binary exponent of the fast path's floats, c / 2^p (c the 24-bit
// significand, p = 1 .. 33): k = floor(log10 2^-p), from -10 to -1, and
// 10^-k, which times c is below 2^58.
struct Scale {
  std::uint64_t power;  // 10^-k
  std::uint64_t unit;   // 2^p
  int shift;            // p + 1
  int k;
};
constexpr int kFastFirstExponent = static_cast<int>(kFastFrom >> 23);  // the field: 117, p = 33
constexpr int kFastExponents = static_cast<int>(kFastTo >> 23) - kFastFirstExponent;
constexpr std::array<Scale, kFastExponents> kScales = [] {
  std::array<Scale, kFastExponents> scales{};
  for (int i = 0; i < kFastExponents; ++i) {
    const int q = kFastFirstExponent + i - 150;
    const int k = (q * 1262611) >> 22;  // floor(q * log10 2) for |q| <= 1500
    std::uint64_t power = 1;
    for (int j = 0; j < -k; ++j) power *= 10;
    scales[static_cast<std::size_t>(i)] = {power, std::uint64_t{1} << -q, 1 - q, k};
  }
  return scales;
}();

struct Decimal {
  std::uint32_t digits;  // may end in zeros
  int exponent;
};

// The shortest digits of a float of the fast path that is not a power of
// two (`bits` without the sign), chosen as Giulietti's Schubfach chooses
// them: s = floor(|v| * 10^-k); of the candidates 10 * floor(s / 10) and
// the next multiple of ten (one digit fewer) the one that lies in the
// value's rounding interval, if only one does; else of s and s + 1 the one
// that does, the nearer when both do. Here 10^-k is a whole number and |v| a
// fraction with 2^p below, so the interval's ends are exact whole numbers
// at the scale 10^-k * 2^(p+1): no rounding, and every comparison exact.
// Every choice is an arithmetic select rather than a branch: which
// candidate wins varies from number to number at random.
[[gnu::always_inline]] inline Decimal nearestShortest(std::uint32_t bits) {
  const Scale& scale = kScales[(bits >> 23) - kFastFirstExponent];
  const std::uint64_t c = (bits & 0x7fffff) | 0x800000;
  // |v| * 10^-k = n / 2^p; everything below is at the scale 2^(p+1).
  const std::uint64_t n2 = 2 * c * scale.power;
  // The interval, 2n -+ 10^-k, takes its ends when c is even. A whole
  // number t lies inside when low < t <= high.
  const std::uint64_t odd = c & 1;
  const std::uint64_t low = (n2 - scale.power + odd - 1) >> scale.shift;
  const std::uint64_t high = (n2 + scale.power - odd) >> scale.shift;
  const std::uint64_t s = n2 >> scale.shift;                     // at least 2^23
  const std::uint64_t sp = static_cast<std::uint32_t>(s) / 10u;  // s < 2^28
  const bool upInside = 10 * sp > low;
  const bool wpInside = 10 * sp + 10 <= high;
  const bool shorter = upInside != wpInside;
  // s or s + 1: the one inside when only one is, else the nearer, n / 2^p
  // rounded (ties to even).
  const bool oneInside = (s > low) != (s + 1 <= high);
  const std::uint64_t rounded = (n2 + scale.unit - 2 + 2 * (s & 1)) >> scale.shift;
  const std::uint64_t inside = s + static_cast<std::uint64_t>(s + 1 <= high);
  const std::uint64_t near = rounded ^ ((rounded ^ inside) & (0 - static_cast<std::uint64_t>(oneInside)));
  const std::uint64_t far = sp + static_cast<std::uint64_t>(wpInside);
  const std::uint64_t d = near ^ ((near ^ far) & (0 - static_cast<std::uint64_t>(shorter)));
  return {static_cast<std::uint32_t>(d), scale.k + static_cast<int>(shorter)};
}

// "0000" to "9999" as the four bytes of a word, the first digit in the
// lowest byte (so first in memory when stored little-endian).
constexpr std::array<std::uint32_t, 10000> kFourDigits = [] {
  std::array<std::uint32_t, 10000> table{};
  for (std::uint32_t i = 0; i < 10000; ++i)
    table[i] = ('0' + i / 1000) | ('0' + i / 100 % 10) << 8 | ('0' + i / 10 % 10) << 16 | ('0' + i % 10) << 24;
  return table;
}();

// The eight decimal digits of `x` < 10^8 in ASCII, with leading zeros, the
// first in the lowest byte.
[[gnu::always_inline]] inline std::uint64_t eightDigits(std::uint32_t x) {
  return kFourDigits[x / 10000] | std::uint64_t{kFourDigits[x % 10000]} << 32;
}

// Store the bytes of `text`, its lowest byte first.
void store8(char* at, std::uint64_t text) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &text, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(text >> (8 * i));
  }
}

// ShortestFloat in two steps, which CsvWriter::block takes for a whole line
// at a time: first every number's digits and its layout, then every
// number's text. Each number's work is a long chain of dependent steps, and
// only the text's end links one number to the next; apart, the processor
// works on several numbers' digits at once. Nearly every magnitude is a
// fraction in the fixed form ("12.345678", "0.0012345"), which both steps
// do without a branch on the digits or the point's place; anyFloat writes
// the rest.

// Where a fast-path number's text goes: its digits are the sixteen
// characters of its `digits` slot, the last of them the last of d * 10^k
// (leading zeros included, trailing ones too). Copied from there: the whole
// part from `wholeStart` characters before the slot's end, the fraction
// from -k before it.
struct Layout {
  std::int8_t wholeStart;  // 0: not on the fast path, anyFloat writes it
  std::int8_t whole;       // characters before the point, 1 to 7
  std::int8_t fraction;    // after it, without trailing zeros
  std::int8_t k;
  std::uint8_t negative;  // 1 for a '-'
};

// The first step for `v`: its layout, and its digits in `digits` (16
// characters).
[[gnu::always_inline]] inline Layout fastLayout(float v, char* digits) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t magnitude = bits & 0x7fffffff;
  // In range, and not a power of two (whose interval below is the narrower).
  if (magnitude - kFastFrom >= kFastTo - kFastFrom || (magnitude & 0x7fffff) == 0) return {};
  const Decimal decimal = nearestShortest(magnitude);
  // There are 6 to 9 digits (2^23 / 10 <= d < 2^24 * 10): seven zeros and
  // `top` (0 or 1), then `rest`.
  const std::uint32_t top = decimal.digits >= 100000000;
  const std::uint64_t rest = eightDigits(decimal.digits - 100000000 * top);
  store8(digits, std::uint64_t{top} << 56 | 0x3030303030303030);
  store8(digits + 8, rest);
  const int count = 6 + (decimal.digits >= 1000000) + (decimal.digits >= 10000000) + static_cast<int>(top);
  // The trailing zeros: eight when rest is "00000000" (the builtin without
  // a zero to test for).
  const std::uint64_t restValues = rest ^ 0x3030303030303030;
  const int zeros = (__builtin_clzll(restValues | 1) >> 3) + (restValues == 0);
  const int k = decimal.exponent;
  // |v| = d * 10^e, d the shortest digits; a whole number goes the other way.
  const int e = k + zeros;
  if (e >= 0) return {};
  // Before the point the digits of d but the last -e or, below 1, a single
  // 0; after it the last -e, after zeros when d < 10^-e.
  const int wholeStart = 1 - k > count ? 1 - k : count;
  return {static_cast<std::int8_t>(wholeStart), static_cast<std::int8_t>(wholeStart + k), static_cast<std::int8_t>(-e),
          static_cast<std::int8_t>(k), static_cast<std::uint8_t>(bits >> 31)};
}

// The second step: writes `v` at `out`, its layout and digits from the first
// (reading 32 characters from `digits`); returns the end of the text.
[[gnu::always_inline]] inline char* fastText(char* out, float v, Layout layout, const char* digits) {
  if (layout.wholeStart == 0) return anyFloat(out, v);
  *out = '-';
  out += layout.negative;
  std::memcpy(out, digits + 16 - layout.wholeStart, 8);
  out[layout.whole] = '.';
  std::memcpy(out + layout.whole + 1, digits + 16 + layout.k, 16);
  return out + layout.whole + 1 + layout.fraction;
}

}  // namespace

char* ShortestFloat(char* out, float v) {
  char digits[32] = {};
  return fastText(out, v, fastLayout(v, digits), digits);
}

CsvWriter::CsvWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)), buffer_(kBufferSize) {}

void CsvWriter::put(double v) {
  used_ = static_cast<std::size_t>(std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v).ptr -
                                   buffer_.data());
}
void CsvWriter::put(std::int64_t v) {
  used_ = static_cast<std::size_t>(std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v).ptr -
                                   buffer_.data());
}

void CsvWriter::endLine() {
  put('\n');
  if (buffer_.size() - used_ < kLongestLine) flush();
}

void CsvWriter::header(std::uint32_t sampleRate) {
  static constexpr char kFirst[] = "block,time_s";
  for (const char* p = kFirst; *p; ++p) put(*p);
  for (int k = 1; k <= kMagnitudeCount; ++k) {
    put(',');
    put(static_cast<double>(k) * sampleRate / kTransformLength);
  }
  endLine();
}

void CsvWriter::block(std::int64_t index, std::uint32_t sampleRate, const MagnitudeArray& magnitude) {
  put(index);
  put(',');
  put(static_cast<double>(index) * kBlockSamples / sampleRate);
  // The write position in a local: stores through a char pointer may alias
  // used_, which would otherwise be read back and stored for every character.
  char* p = buffer_.data() + used_;
  std::array<Layout, kMagnitudeCount> layouts;
  std::array<char, 16 * (kMagnitudeCount + 1)> digits;  // one slot more: each text reads 32 characters
  std::memset(&digits[16 * kMagnitudeCount], '0', 16);
  for (int i = 0; i < kMagnitudeCount; ++i) layouts[i] = fastLayout(magnitude[i], &digits[16 * i]);
  for (int i = 0; i < kMagnitudeCount; ++i) {
    *p++ = ',';
    p = fastText(p, magnitude[i], layouts[i], &digits[16 * i]);
  }
  used_ = static_cast<std::size_t>(p - buffer_.data());
  endLine();
}

void CsvWriter::flush() {
  try {
    WriteAll(fd_, buffer_.data(), used_);
  } catch (const WriteError& e) {
    throw WriteError("cannot write " + name_ + ": " + e.what());
  }
  used_ = 0;
}

}  // namespace vorblin
