/*
 * Checks how options are read from a configuration file and handed on. ReadOptionFile turns the
 * text into numbered name and value lines; WalkOptionFile and WalkCommandLine check names against
 * one OptionNames and pass each accepted option to a callback. The tests compare whole error
 * messages, so a change of wording there must be made here too.
 */
#include "values/option_file.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vorblin {
namespace {

// Binary mode writes the bytes exactly as given. The stream is a temporary, closed at the end of
// its statement, so the file is complete when the path is returned.
std::string writeFile(const QTemporaryDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(OptionFile, ReadsTheThreeSpellingsAndSkipsCommentsAndAByteOrderMark) {
  QTemporaryDir dir;
  // The '#' right after \xBF also ends the hex escape; a hex digit in that place would be read as
  // part of it.
  const std::string path = writeFile(dir, "a.conf",
                                     "\xEF\xBB\xBF# a comment\n\n--out /var/lib/vorblin\n"
                                     "colony 7\n  rate = 48000  \nlist-devices\n");
  std::string error;
  const auto lines = ReadOptionFile(path, &error);
  ASSERT_TRUE(lines) << error;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"out", "/var/lib/vorblin"}, {"colony", "7"}, {"rate", "48000"}, {"list-devices", ""}};
  ASSERT_EQ(lines->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*lines)[i].name, expected[i].first);
    EXPECT_EQ((*lines)[i].value, expected[i].second);
  }
  EXPECT_EQ((*lines)[0].number, 3);
}

// The big file is one byte over the limit and is a single comment line, so its size is the reason
// for the refusal. The last path is never created, and its message ends in the system's own error
// text.
TEST(OptionFile, RefusesWhatIsNoConfiguration) {
  QTemporaryDir dir;
  const struct {
    std::string path, error;
  } cases[] = {
      {dir.path().toStdString(), "is a folder, not a file"},
      {writeFile(dir, "big.conf", std::string(kMaxOptionFileBytes + 1, '#')), "larger than 64 KiB"},
      {dir.filePath("missing.conf").toStdString(), "cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ReadOptionFile(c.path, &error)) << c.path;
    EXPECT_EQ(error, "--config '" + c.path + "': " + c.error);
  }
}

TEST(OptionFile, WalksLinesAndCommandLinesByTheSameNames) {
  // Names in the first list need a value, those in the second take none.
  const OptionNames names{{"out", "rate"}, {"help", "quiet"}};
  std::vector<std::string> applied;
  const ApplyOption apply = [&](const std::string& name, const std::string& value) {
    applied.push_back(name + "=" + value);
    return true;
  };
  const struct {
    std::vector<OptionLine> lines;
    std::string error;
  } cases[] = {
      {{{1, "out", "/x"}, {2, "quiet", ""}}, ""},
      {{{4, "help", ""}}, "f:4: 'help' belongs on the command line"},
      {{{5, "quiet", "yes"}}, "f:5: 'quiet' takes no value"},
      {{{6, "rate", ""}}, "f:6: 'rate' needs a value"},
      {{{7, "colour", "red"}}, "f:7: unknown option 'colour'"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The set holding "help" names options that a file may not contain, though the command line
    // below accepts the same name.
    EXPECT_EQ(WalkOptionFile("f", c.lines, names, {"help"}, apply, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }

  // The file walk above has already recorded out=/x and quiet=, which would otherwise precede the
  // command line's entries.
  applied.clear();
  std::string error;
  EXPECT_TRUE(WalkCommandLine({"--out", "/y", "--rate=8000", "--help"}, names, apply, &error)) << error;
  // A value may follow as its own argument or after '='; an option without a value reaches the
  // callback with an empty string.
  EXPECT_EQ(applied, (std::vector<std::string>{"out=/y", "rate=8000", "help="}));
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"out"}, "unexpected argument 'out'"},
      {{"--help=1"}, "--help takes no value"},
      {{"--rate"}, "--rate needs a value"},
      {{"--colour"}, "unknown option '--colour' (see --help)"},
  };
  for (const auto& [args, message] : bad) {
    std::string why;
    EXPECT_FALSE(WalkCommandLine(args, names, apply, &why));
    EXPECT_EQ(why, message);
  }
}

TEST(OptionFile, AnErrorOfTheApplyGetsTheLineInFront) {
  std::string error;
  // The callback writes into the same string that the walk receives as its error pointer. That is
  // how the walk can put "f:3: " in front of the callback's message.
  const ApplyOption refuse = [&](const std::string&, const std::string& value) {
    error = "--rate '" + value + "': too high";
    return false;
  };
  EXPECT_FALSE(WalkOptionFile("f", {{3, "rate", "9e9"}}, {{"rate"}, {}}, {}, refuse, &error));
  EXPECT_EQ(error, "f:3: --rate '9e9': too high");
}

}  // namespace
}  // namespace vorblin
