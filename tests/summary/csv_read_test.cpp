/*
 * Checks that the CSV reader splits one record into cells, first against literal inputs and then
 * by reading back cells the writer made.
 */
#include "summary/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorblin {
namespace {

struct Case {
  const char* name;
  std::string text;
  // Bytes consumed, line end included: "a,b,c\nnext" gives 6, so the next record starts at "next".
  std::size_t used;  // 0: no complete record
  std::vector<std::string> cells;
};

TEST(CsvRead, Records) {
  // A leading apostrophe goes only where it guards a formula character: '-x reads as -x, but
  // 'plain keeps its own.
  const Case cases[] = {
      {"plain", "a,b,c\nnext", 6, {"a", "b", "c"}},
      {"empty cells", ",,\n", 3, {"", "", ""}},
      {"crlf", "a,b\r\n", 5, {"a", "b"}},
      {"quoted comma", "\"x,y\",z\n", 8, {"x,y", "z"}},
      {"doubled quote", "\"say \"\"hi\"\"\",1\n", 15, {"say \"hi\"", "1"}},
      {"quoted line break", "\"two\nlines\",2\n", 14, {"two\nlines", "2"}},
      {"formula-safe", "'=SUM(A1),'-x,'plain\n", 21, {"=SUM(A1)", "-x", "'plain"}},
      {"negative number", "-12.50,-200.00\n", 15, {"-12.50", "-200.00"}},
      {"unfinished row", "a,b", 0, {}},
      {"unfinished quote", "\"a\nb", 0, {}},
      {"quote at the end", "\"a\"", 0, {}},
      {"nothing", "", 0, {}},
  };
  for (const Case& c : cases) {
    // The old cell must vanish even when no complete record is found, where an empty vector is
    // expected.
    std::vector<std::string> cells{"stale"};
    EXPECT_EQ(ReadCsvRecord(c.text, cells), c.used) << c.name;
    EXPECT_EQ(cells, c.cells) << c.name;
  }
}

TEST(CsvRead, ReadsBackWhatTheWriterWrites) {
  const std::vector<std::string> texts = {"plain",    "",      "a,b",   "say \"hi\"", "two\nlines",
                                          "=SUM(A1)", "-x, y", "@home", "\tlead",     "7_2026-05-14T06-30-00Z.flac"};
  std::string line;
  for (std::size_t i = 0; i < texts.size(); ++i) line += (i ? "," : "") + CsvTextCell(texts[i]);
  line += "\n";
  std::vector<std::string> cells;
  // Consuming the full length shows that the quoted break in "two\nlines" did not end the record.
  EXPECT_EQ(ReadCsvRecord(line, cells), line.size());
  EXPECT_EQ(cells, texts);
}

}  // namespace
}  // namespace vorblin
