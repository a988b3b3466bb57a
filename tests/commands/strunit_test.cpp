#include "commands/strunit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorblin {
namespace {

TEST(CopyRange, CopiesInclusiveRangeOrNothing) {
  struct Case {
    const char* text;
    int from, to;
    const char* expected;
  };
  const Case cases[] = {
      {"sample", 2, 4, "amp"}, {"abc", 2, 2, "b"},   {"abc", 3, 2, ""},
      {"abc", 1, 0, ""},       {"abc", 1, 3, "abc"}, {"", 5, -7, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CopyRange(c.text, c.from, c.to), QByteArray(c.expected)) << c.text << " " << c.from << ".." << c.to;
}

TEST(CopyRange, RangeOutsideTheTextThrowsInsteadOfReadingPastIt) {
  EXPECT_THROW(CopyRange("abc", 0, 2), std::out_of_range);
  EXPECT_THROW(CopyRange("abc", 2, 4), std::out_of_range);
}

TEST(CopyRange, KeepsEveryByteValue) {
  const QByteArray text(
      "a\0\xff\x9a"
      "b",
      5);
  EXPECT_EQ(CopyRange(text, 2, 4), QByteArray("\0\xff\x9a", 3));
}

TEST(FindFrom, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    int start;
    int expected;
  };
  const Case cases[] = {
      // ".bmp" from 1, as the export asks
      {"signal.bmp", ".bmp", 1, 7},
      {"a.BMP", ".bmp", 1, 0},  // case counts
      {"x.bmp.txt", ".bmp", 1, 2},
      {".bmp", ".bmp", 1, 1},
      {"a.bm", ".bmp", 1, 0},  // the candidate at 2 would run past the end
      {"bmp", ".bmp", 1, 0},
      {"", ".bmp", 1, 0},
      // a start at the length answers 0 at once, even where the last character matches
      {"ab", "b", 1, 2},
      {"ab", "b", 2, 0},
      {"x", "x", 1, 0},
      // the first occurrence at or after the start
      {"abcabc", "bc", 1, 2},
      {"abcabc", "bc", 2, 2},
      {"abcabc", "bc", 3, 5},
      {"abcabc", "bc", 4, 5},
      {"abcabc", "bc", 5, 5},
      {"abcabc", "bc", 6, 0},
      {"abcabc", "bc", 7, 0},
      {"abcabc", "bc", 1000, 0},
      // overlapping occurrences
      {"aaa", "aa", 1, 1},
      {"aaa", "aa", 2, 2},
      // the empty pattern matches at the start
      {"abc", "", 1, 1},
      {"abc", "", 2, 2},
      {"abc", "", 3, 0},
      {"", "", 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindFrom(c.text, c.pattern, c.start), c.expected)
        << "'" << c.text << "' '" << c.pattern << "' from " << c.start;
}

TEST(FindFrom, ComparesBytesExactly) {
  // UTF-8 "č" is C4 8D; a pattern sharing only the first byte must not match.
  EXPECT_EQ(FindFrom("xx\xc4\x8d.bmp", "\xc4\x8d", 1), 3);
  EXPECT_EQ(FindFrom("xx\xc4\x8c.bmp", "\xc4\x8d", 1), 0);
  EXPECT_EQ(FindFrom(QByteArray("a\0.bmp", 6), ".bmp", 1), 3);
}

TEST(FindFrom, StartBelowOneThrows) {
  EXPECT_THROW(FindFrom("abc", "a", 0), std::out_of_range);
  EXPECT_THROW(FindFrom("abc", "", -1), std::out_of_range);
}

}  // namespace
}  // namespace vorblin
