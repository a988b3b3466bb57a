#pragma once
// A float as the shortest decimal text that reads back to the same value,
// byte for byte what std::to_chars(first, last, value) writes (no format
// argument) with the GNU C++ library, only several times faster: the CSV of
// a recording holds 44 000 magnitudes per second of sound.
//
// The digits are Dragonbox's (the fmt library), the same shortest,
// correctly rounded digits as the Ryu algorithm behind std::to_chars; the
// layout follows std::to_chars: fixed or scientific notation, whichever is
// shorter, fixed on a tie; the exponent with a sign and at least two digits;
// a whole number in fixed notation written with its exact digits (the float
// 123456792 as "123456792", not "123456790").

namespace vorblin {

// The longest text: "-1.1754942e-38".
inline constexpr int kShortestFloatMaxChars = 15;
// The room WriteShortest needs: it moves the digits in fixed blocks and may
// leave scratch bytes after the text.
inline constexpr int kShortestFloatRoom = 32;

// Writes `value` at `out`, which has room for kShortestFloatRoom bytes;
// returns the end of the text. Infinities and NaNs as std::to_chars writes
// them ("inf", "-nan", ...).
char* WriteShortest(char* out, float value);

}  // namespace vorblin
