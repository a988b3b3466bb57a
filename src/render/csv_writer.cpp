#include "render/csv_writer.h"

// Dragonbox compiled here, where the compiler can fit it to its one use.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "output/pending_output.h"

namespace vorblin {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// The longest line: 511 magnitudes of at most 15 characters ("-1.17549435e-38")
// plus a separator each, and the index and time; rounded up generously.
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

}  // namespace

char* ShortestFloat(char* out, float v) {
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
  for (float m : magnitude) {
    *p++ = ',';
    p = ShortestFloat(p, m);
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
