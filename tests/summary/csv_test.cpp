// The text cells of every CSV the project writes: formula-safe and quoted
// by RFC 4180.
#include <gtest/gtest.h>

#include "summary/bands.h"
#include "summary/csv.h"

namespace vorblin {
namespace {

TEST(CsvTextCell, QuotesAndDefusesFormulas) {
  const struct {
    const char* text;
    const char* cell;
  } cases[] = {
      {"", ""},
      {"plain.wav", "plain.wav"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=1+1", "'=1+1"},
      {"+41", "'+41"},
      {"-1-1", "'-1-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},    // the carriage return also asks for quotes
      {"=a,b", "\"'=a,b\""},  // both rules: the mark goes inside the quotes
      {"a=b-c", "a=b-c"},     // only the first character counts
      {"'quoted", "'quoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvTextCell(c.text), c.cell) << c.text;
}

TEST(CsvTextCell, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const struct {
    std::string text, cell;
  } cases[] = {
      {"včelín ř.wav", "včelín ř.wav"},
      {"\xf0\x9f\x90\x9d bee", "\xf0\x9f\x90\x9d bee"},
      // Latin-1 bytes, a lone continuation byte, a truncated sequence, an
      // overlong slash and a surrogate: each invalid part one U+FFFD.
      {"v\xe8"
       "el.wav",
       "v\xef\xbf\xbd"
       "el.wav"},
      {"a\x80z", "a\xef\xbf\xbdz"},
      {"a\xe2\x82", "a\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"=\xff,x", "\"'=\xef\xbf\xbd,x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvTextCell(c.text), c.cell) << c.text;
}

TEST(CsvTextCell, BandRowsUseIt) {
  BandRow row;
  row.file = "-x.wav";
  row.colony = "=7";
  row.blocks = 1;
  EXPECT_EQ(BandsCsvRow(row), "'-x.wav,'=7,,0,1\n");
}

}  // namespace
}  // namespace vorblin
