// The text cells of every CSV the project writes: formula-safe and quoted
// by RFC 4180.
#include <gtest/gtest.h>

#include "summary/bands.h"
#include "summary/csv_text.h"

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
      {"\rx", "\"'\rx\""},          // the carriage return also asks for quotes
      {"=a,b", "\"'=a,b\""},        // both rules: the mark goes inside the quotes
      {"a=b-c", "a=b-c"},           // only the first character counts
      {"'quoted", "'quoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvText(c.text), c.cell) << c.text;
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
