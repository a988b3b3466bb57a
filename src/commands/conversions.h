#pragma once
// Text-to-number and number-to-text conversions used by the commands and by
// the start-up sequence: the rate box's text, the refresh interval, the
// sensitivity and its label.

#include <QLocale>
#include <QString>
#include <cstdint>

namespace vorblin {

// Reads a whole number: optional leading spaces (tabs and other blanks are
// not accepted), an optional "+" or "-", then either decimal digits, or
// hexadecimal digits (either case) after a prefix "$", "x", "X", "0x" or
// "0X". Nothing may follow the digits. An empty text, missing digits or a
// value outside -2147483648..2147483647 is not a whole number.
// Throws Error("'<text>' is not a valid integer value") on failure.
std::int32_t StrToInt(const QString& text);

// The rate box's text as a sampling rate: StrToInt stored as unsigned 32-bit,
// so a negative number wraps to 2^32 minus its size. Throws as StrToInt.
std::uint32_t RateFromText(const QString& text);

// Milliseconds between refresh ticks, the time of 1024 samples:
// Round(1024 / SampleRate * 1000) in extended precision, ties to even.
// 0 for rates of 2048000 and above (a timer with interval 0 gives no ticks).
// Throws Error(kDivisionByZero) for a rate of 0.
std::uint32_t TimerInterval(std::uint32_t SampleRate);

// The sensitivity for a scroll-bar position: Position / 10 in extended
// precision, stored as a single (0.1 at 1, 0.5 at 5, 20.0 at 200).
float SensitivityFromPosition(int position);

// `value` as the pattern "0.0" formats it: at least one integer digit, exactly
// one decimal (rounded to nearest, ties to even), `locale`'s decimal
// separator, no grouping, ASCII digits and a leading "-" when the rounded
// value is negative (so -0.04 gives "0.0"). Throws Error(kInvalidOperation)
// for an infinity or NaN.
QString FormatFloat0_0(float value, const QLocale& locale);

// What lbAmp shows for a scroll-bar position:
// FormatFloat0_0(SensitivityFromPosition(position), locale).
QString SensitivityCaption(int position, const QLocale& locale);

}  // namespace vorblin
