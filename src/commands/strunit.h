#pragma once
// Two small routines on byte strings: copying a range of characters and
// finding a pattern from a start position. Positions count from 1; 0 means
// "no occurrence". Comparison is byte for byte: case counts, no locale rule.

#include <QByteArray>
#include <cstdint>

namespace vorblin {

// The bytes of Text at positions FromPos..ToPos inclusive. Empty when
// ToPos < FromPos. Otherwise the range must lie inside Text
// (1 <= FromPos, ToPos <= Text.size()); a range outside it throws
// std::out_of_range instead of reading past the string.
QByteArray CopyRange(const QByteArray& Text, std::int32_t FromPos, std::int32_t ToPos);

// Position of the first occurrence of Pattern that starts at StartPos or
// later and lies wholly inside Text; 0 when there is none. Occurrences may
// overlap; an empty Pattern matches at StartPos. When StartPos is at or past
// Text's length the answer is 0 straight away, even if the last character
// alone would match. StartPos below 1 throws std::out_of_range.
std::int32_t FindFrom(const QByteArray& Text, const QByteArray& Pattern, std::int32_t StartPos);

}  // namespace vorblin
