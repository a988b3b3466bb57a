/*
 * Converts between the text the user sees and the numbers the program works with. StrToInt does
 * the parsing for RateFromText, and SensitivityCaption chains the position's scaling with
 * FormatFloat0_0. Bad input leaves as an exception, never as a substitute value.
 */
#include "commands/conversions.h"

#include <cmath>

#include "analysis/extended.h"

namespace vorblin {

namespace {

[[noreturn]] void notAnInteger(const QString& text) {
  throw Error(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString());
}

// Gives 0..15 whatever the base, or -1 for any other character. The caller compares the result
// with its base, so "a" yields 10 and is refused in a decimal number.
int hexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

}  // namespace

std::int32_t StrToInt(const QString& text) {
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n && text[i] == u' ') ++i;

  bool negative = false;
  // The sign comes before the prefix: "-$10" reads as -16, while "$-10" fails at the "-".
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }

  int base = 10;
  if (i < n && text[i] == u'$') {
    base = 16;
    ++i;
  } else if (i < n && (text[i] == u'x' || text[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }

  // Catches "", "-" and "0x" alike, which would otherwise come out as 0.
  if (i == n) notAnInteger(text);  // no digits at all

  // Accumulate the magnitude; the limit is 2^31 for a negative number (so
  // -2147483648 is accepted) and 2^31 - 1 otherwise.
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t magnitude = 0;
  for (; i < n; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0 || digit >= base) notAnInteger(text);
    magnitude = magnitude * base + digit;
    // Checking after every digit keeps the magnitude at 2^31 or less before the next
    // multiplication, so the 64-bit value cannot overflow however long the text is. The limit
    // holds for hexadecimal too: "$FFFFFFFF" is refused, not read as -1.
    if (magnitude > limit) notAnInteger(text);
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::uint32_t RateFromText(const QString& text) { return static_cast<std::uint32_t>(StrToInt(text)); }

std::uint32_t TimerInterval(std::uint32_t SampleRate) {
  // Rate 44100 gives 1024 / 44100 * 1000 = 23.22, which rounds to 23.
  const long double perSample = divide(1024.0L, static_cast<long double>(SampleRate));
  const long double milliseconds = perSample * 1000.0L;
  // At most 1024000 (rate 1), so it always fits.
  return static_cast<std::uint32_t>(roundToInt64(milliseconds));
}

float SensitivityFromPosition(int position) { return static_cast<float>(static_cast<long double>(position) / 10.0L); }

QString FormatFloat0_0(float value, const QLocale& locale) {
  if (!std::isfinite(value)) throw Error(kInvalidOperation);

  QString integerDigits;
  int tenths = 0;
  bool negative = false;
  const long double scaled = static_cast<long double>(value) * 10.0L;  // exact for any float
  // The bound lies just below 2^63 (about 9.22e18), so the rounded value fits in 64 bits.
  if (std::fabs(scaled) < 9.0e18L) {
    const std::int64_t rounded = roundToInt64(scaled);
    // The sign is taken after rounding: -0.04 scales to -0.4 and rounds to 0, so no "-" appears.
    // For -2.5 the rounded value is -25, split into "2" and 5.
    negative = rounded < 0;
    const std::uint64_t magnitude =
        negative ? std::uint64_t(0) - static_cast<std::uint64_t>(rounded) : std::uint64_t(rounded);
    integerDigits = QString::number(magnitude / 10);
    tenths = static_cast<int>(magnitude % 10);
  } else {
    // Floats this large are whole numbers: print their exact digits.
    negative = value < 0;
    // tenths keeps its initial 0 here, so the text still ends in one decimal.
    integerDigits = QString::number(std::fabs(static_cast<double>(value)), 'f', 0);
  }

  QString out;
  if (negative) out += u'-';
  out += integerDigits;
  out += locale.decimalPoint();
  out += QChar(u'0' + tenths);
  return out;
}

QString SensitivityCaption(int position, const QLocale& locale) {
  return FormatFloat0_0(SensitivityFromPosition(position), locale);
}

}  // namespace vorblin
