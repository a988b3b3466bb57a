/*
 * Hands argument lists and small configuration files to ParseOptions, and strings to
 * ParseDuration, then checks the parsed values or the error text. A refusal shows as `options`
 * testing false, with the reason in `error`. Tests that expect success therefore assert on
 * `options` before reading through it. Configuration files live in a QTemporaryDir that goes away
 * with its test, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "monitor/options.h"

namespace vorblin::monitor {
namespace {

// Puts `more` after the two options that parsing insists on, so a test can also override one of
// them: base({"--colony", "c-7"}) holds --colony twice, and the later value is the one kept.
std::vector<std::string> base(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--out", "/tmp/x", "--colony", "c7"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(MonitorOptions, DefaultsAndValues) {
  auto r = ParseOptions(base());
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->rate, 44100u);
  EXPECT_EQ(r.options->segmentMs, 600000);
  EXPECT_EQ(r.options->bands.size(), 5u);  // the default bands
  EXPECT_EQ(r.options->bands[1].name, "hum");

  // Mixes the --name=value and --name value forms. The first --band drops the five defaults and
  // the second adds to it, which leaves two bands in command-line order with "low" at index 1.
  r = ParseOptions(base({"--rate=8000", "--segment", "2s", "--interval", "15", "--band", "hum=190-300", "--band",
                         "low=0-190", "--sensitivity", "1.5", "--device", "USB mic"}));
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->rate, 8000u);
  EXPECT_EQ(r.options->segmentMs, 2000);
  EXPECT_EQ(r.options->intervalSeconds, 15.0);
  ASSERT_EQ(r.options->bands.size(), 2u);
  EXPECT_EQ(r.options->bands[1].name, "low");
  EXPECT_EQ(r.options->sensitivity, 1.5f);
  EXPECT_EQ(r.options->device, "USB mic");
  EXPECT_EQ(r.options->timezone, "");

  r = ParseOptions(base({"--tz", "Europe/Prague", "--colony", "c-7"}));
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->timezone, "Europe/Prague");
  EXPECT_EQ(r.options->colony, "c-7");

  // Units are turned into milliseconds: 15 * 60 * 1000 = 900000. --segment stays out because the
  // table of bad command lines has it refused beside these two.
  r = ParseOptions(base({"--every", "15min", "--for", "60s"}));
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->everyMs, 900000);
  EXPECT_EQ(r.options->forMs, 60000);
}

TEST(MonitorOptions, Durations) {
  // A bare number counts as seconds, so "90" is 90000 ms, and a fraction is fine as long as a unit
  // or nothing follows it.
  const std::pair<const char*, std::int64_t> good[] = {{"90", 90000},     {"2s", 2000},    {"1.5s", 1500},
                                                       {"10min", 600000}, {"1h", 3600000}, {"250ms", 250}};
  for (const auto& [text, ms] : good) EXPECT_EQ(ParseDuration(text), ms) << text;
  for (const char* text : {"", "0", "0s", "-5s", "5x", "s", "1e3", "10 min", "8d"})
    EXPECT_FALSE(ParseDuration(text)) << text;
}

// Every bad command line gives one line naming the problem.
TEST(MonitorOptions, BadCommandLinesAreRefusedWithOneLine) {
  // `mentions` is text that the error must contain: the absent option, the option at fault or the
  // band's name. A dash is refused at the front of a colony name ("-1-1") but accepted inside one
  // ("c-7" above).
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"--colony", "c7"}, "--out"},
      {{"--out", "/tmp/x"}, "--colony"},
      {base({"--colony", "../etc"}), "--colony"},
      {base({"--colony", ".hidden"}), "--colony"},
      {base({"--colony", "-1-1"}), "--colony"},
      {base({"--tz", "Mars/Olympus"}), "--tz"},
      {base({"--rate", "999"}), "--rate"},
      {base({"--rate", "44100Hz"}), "--rate"},
      {base({"--segment", "ten"}), "--segment"},
      {base({"--every", "15min"}), "--every"},
      {base({"--every", "1min", "--for", "2min"}), "--for"},
      {base({"--segment", "1min", "--every", "15min", "--for", "1min"}), "--segment"},
      {base({"--interval", "0"}), "--interval"},
      {base({"--band", "hum=300-190"}), "hum"},
      {base({"--band", "x=a-b"}), "x"},
      {base({"--rate", "8000", "--band", "ultra=5000-6000"}), "ultra"},  // no bin below 4 kHz
      {base({"--sensitivity", "30"}), "--sensitivity"},
      {base({"--sensitivity", "20.0000001"}), "0.1 to 20.0"},  // the float 20.0f, but above the limit
      {base({"--sensitivity", "0.0999"}), "0.1 to 20.0"},
      {base({"--interval", "-1"}), "at most 86400"},  // the monitor's limit, not the renderer's
      {base({"--interval", "86401"}), "at most 86400"},
      {base({"--frobnicate"}), "--frobnicate"},
      {base({"extra"}), "extra"},
      {base({"--segment"}), "--segment"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) {
    const auto r = ParseOptions(c.args);
    EXPECT_FALSE(r.options) << c.mentions;
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  }
}

TEST(MonitorOptions, ConfigFileOnePerLineAndCommandLineAfterIt) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("colony7.conf").toStdString();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // ParseOptions opens the file. The lines show the accepted spellings: with or without dashes,
  // with or without an equals sign.
  std::ofstream(path) << "# colony 7, south row\n"
                         "--out /var/lib/vorblin\n"
                         "colony = c7\n"
                         "\n"
                         "segment 5min\n"
                         "band hum=190-300\n";
  // The command line wins over the file: 60000 ms, not the 300000 of "segment 5min".
  auto r = ParseOptions({"--config", path, "--segment", "1min"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->out, "/var/lib/vorblin");
  EXPECT_EQ(r.options->colony, "c7");
  EXPECT_EQ(r.options->segmentMs, 60000);
  ASSERT_EQ(r.options->bands.size(), 1u);

  std::ofstream(path, std::ios::app) << "sensitivity\n";
  r = ParseOptions({"--config", path});
  EXPECT_NE(r.error.find("colony7.conf:7"), std::string::npos) << r.error;
  std::ofstream(path) << "--colony c7\nloudness 3\n";
  r = ParseOptions({"--config", path});
  EXPECT_NE(r.error.find("unknown option 'loudness'"), std::string::npos) << r.error;
  r = ParseOptions({"--config", dir.filePath("missing.conf").toStdString()});
  EXPECT_NE(r.error.find("cannot be read"), std::string::npos) << r.error;
}

// What is no configuration file is refused with one line (the program then
// exits with status 2), before it can take memory or start anything; a
// byte-order mark, as some editors write, is not.
TEST(MonitorOptions, ConfigFilesThatAreNoConfiguration) {
  QTemporaryDir dir;
  const std::string big = dir.filePath("big.conf").toStdString();
  // 64 KiB is 65536 bytes, so the single comment line of 70000 characters is enough to pass the
  // limit.
  std::ofstream(big) << "--out /var/lib/vorblin\n" << std::string(70000, '#') << "\n";
  const std::string devices = dir.filePath("devices.conf").toStdString();
  std::ofstream(devices) << "out /var/lib/vorblin\ncolony c7\nlist-devices\n";
  // /dev/zero never ends and reports no useful size, so the limit has to hold on the bytes
  // actually read, not just on the size the file system gives.
  const struct {
    std::string path;
    const char* mentions;
  } cases[] = {
      {big, "larger than 64 KiB"},
      {"/dev/zero", "larger than 64 KiB"},
      {dir.path().toStdString(), "is a folder"},
      {devices, "devices.conf:3: 'list-devices' belongs on the command line"},
  };
  for (const auto& c : cases) {
    const auto r = ParseOptions({"--config", c.path});
    EXPECT_FALSE(r.options) << c.path;
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  }

  const std::string bom = dir.filePath("bom.conf").toStdString();
  // The escape \xBF ends at "o", which is no hex digit. An option starting with a to f here would
  // be swallowed into the escape, so keep "out" first or split the literal.
  std::ofstream(bom) << "\xEF\xBB\xBFout /var/lib/vorblin\ncolony c7\n";
  const auto r = ParseOptions({"--config", bom});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->out, "/var/lib/vorblin");
}

}  // namespace
}  // namespace vorblin::monitor
