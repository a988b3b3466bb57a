// CSV text cells: valid UTF-8, never a live formula, quoted when needed.
#include <gtest/gtest.h>

#include "summary/csv_text.h"

namespace vorblin {
namespace {

TEST(CsvText, FormulaStartsAreDefusedQuotedWhenNeededAndBytesMadeValid) {
  const struct {
    std::string text, cell;
  } cases[] = {
      {"hive_20210817.wav", "hive_20210817.wav"},
      {"", ""},
      {"=1+1", "'=1+1"},
      {"+49 123", "'+49 123"},
      {"-3 dB", "'-3 dB"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"http://x\",\"y\")_1.wav", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")_1.wav\""},
      {"a=b", "a=b"},  // only the first character counts
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"včelín ř.wav", "včelín ř.wav"},
      // Latin-1 bytes, a lone continuation byte, a truncated sequence, an
      // overlong slash and a surrogate: each invalid part one U+FFFD.
      {"v\xe8" "el.wav", "v\xef\xbf\xbd" "el.wav"},
      {"a\x80z", "a\xef\xbf\xbdz"},
      {"a\xe2\x82", "a\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x90\x9d bee", "\xf0\x9f\x90\x9d bee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CsvText(c.text), c.cell);
    std::string out = "x,";
    AppendCsvText(out, c.text);
    EXPECT_EQ(out, "x," + c.cell);
  }
}

}  // namespace
}  // namespace vorblin
