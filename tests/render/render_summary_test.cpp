// vorblin-render's summaries from the command line: band rows, the timeline
// over several files, resampling, parallel batches, --update, --out-dir, and
// the checks of the new options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <charconv>
#include <cmath>

#include "display/waterfall.h"
#include "render_test_util.h"
#include "summary/bands.h"
#include "summary/timeline.h"

namespace vorblin {
namespace {

using test_support::Cosine;
using test_support::Entries;
using test_support::ReadCsv;
using test_support::RunTool;
using test_support::WriteSound;

QByteArray FileBytes(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

double ParseDouble(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// A sum of sines at `rate`, `seconds` long, amplitudes in sample units.
std::vector<std::int16_t> Tones(std::uint32_t rate, double seconds, std::vector<std::pair<double, double>> tones) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * rate));
  for (std::size_t n = 0; n < s.size(); ++n) {
    double v = 0;
    for (const auto& [hz, amp] : tones) v += amp * std::sin(2 * M_PI * hz * double(n) / rate);
    s[n] = static_cast<std::int16_t>(std::nearbyint(v));
  }
  return s;
}

struct Folder {
  QTemporaryDir dir;
  std::string p(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
};

TEST(RenderBands, RowsPerIntervalWithTimesAndLevels) {
  Folder f;
  // 3 s at 8000 Hz: 46.875 blocks; interval 1 s = 16 blocks (15.6): 2 whole rows and a last one of 14.
  WriteSound(f.p("hive_20210817_091500.wav"), Tones(8000, 3.0, {{1000, 16384}}), 8000);
  const auto r = RunTool({f.p("hive_20210817_091500.wav"), "--bands", f.p("b.csv"), "--label", "č. 7", "--tz",
                          "Europe/Prague", "--band", "tone=900-1100", "--band", "low=50-500"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = ReadCsv(f.p("b.csv"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"file", "colony", "utc", "time_s", "blocks", "tone", "low"}));
  const char* utc[] = {"2021-08-17T07:15:00.000Z", "2021-08-17T07:15:01.024Z", "2021-08-17T07:15:02.048Z"};
  const char* blocks[] = {"16", "16", "14"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& row = rows[static_cast<std::size_t>(i + 1)];
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[0], "hive_20210817_091500.wav");
    EXPECT_EQ(row[1], "č. 7");
    EXPECT_EQ(row[2], utc[i]);
    EXPECT_EQ(ParseDouble(row[3]), i * 16 * 512 / 8000.0);
    EXPECT_EQ(row[4], blocks[i]);
    EXPECT_NEAR(ParseDouble(row[5]), -6.02, 0.1);  // half scale
    EXPECT_LT(ParseDouble(row[6]), -20);
  }
}

// --resample 8000 of a 44.1 kHz recording gives what a recording made at
// 8000 Hz gives: the same peak bins, band levels within 0.2 dB.
TEST(RenderResample, MatchesTheSameSoundRecordedAtTheTargetRate) {
  Folder f;
  const std::vector<std::pair<double, double>> tones = {{250, 8000}, {437.5, 4000}, {1500, 2000}};
  WriteSound(f.p("hi.wav"), Tones(44100, 2.0, tones), 44100);
  WriteSound(f.p("lo.wav"), Tones(8000, 2.0, tones), 8000);
  ASSERT_EQ(RunTool({f.p("hi.wav"), "--resample", "8000", "--csv", f.p("hi.csv"), "--bands", f.p("hi.b.csv"),
                     "--interval", "0.5"})
                .status,
            0);
  ASSERT_EQ(RunTool({f.p("lo.wav"), "--csv", f.p("lo.csv"), "--bands", f.p("lo.b.csv"), "--interval", "0.5"}).status,
            0);
  const auto hi = ReadCsv(f.p("hi.csv")), lo = ReadCsv(f.p("lo.csv"));
  EXPECT_EQ(hi[0], lo[0]);  // the same bin frequencies: the analysis ran at 8000 Hz
  ASSERT_GE(hi.size(), lo.size() - 1);
  const auto peak = [](const std::vector<std::string>& row) {
    int best = 2;
    for (int k = 2; k < static_cast<int>(row.size()); ++k)
      if (ParseDouble(row[static_cast<std::size_t>(k)]) > ParseDouble(row[static_cast<std::size_t>(best)])) best = k;
    return best - 1;  // the bin number
  };
  for (std::size_t i = 2; i + 1 < lo.size(); ++i) {
    EXPECT_EQ(peak(hi[i]), peak(lo[i])) << i;
    EXPECT_EQ(peak(lo[i]), 32) << i;  // 250 Hz at 7.8125 Hz a bin
  }
  const auto hb = ReadCsv(f.p("hi.b.csv")), lb = ReadCsv(f.p("lo.b.csv"));
  ASSERT_EQ(hb.size(), lb.size());
  for (std::size_t i = 1; i + 1 < lb.size(); ++i)
    for (std::size_t c = 5; c < lb[i].size(); ++c)
      EXPECT_NEAR(ParseDouble(hb[i][c]), ParseDouble(lb[i][c]), 0.2) << i << "," << c;
}

// Files an hour apart on one timeline: rows on the clock, the hour between
// them grey, a file without a start time an error that keeps the others.
TEST(RenderTimeline, FilesOnTheClockWithTheGapBetweenThemGrey) {
  Folder f;
  WriteSound(f.p("a_2021-08-17_09-00-00.wav"), Tones(8000, 120, {{500, 8000}}), 8000);
  WriteSound(f.p("b_2021-08-17_10-00-00.wav"), Tones(8000, 60, {{1000, 8000}}), 8000);
  WriteSound(f.p("nameless.wav"), Tones(8000, 60, {{1000, 8000}}), 8000);
  const auto r = RunTool({f.p("a_2021-08-17_09-00-00.wav"), f.p("nameless.wav"), f.p("b_2021-08-17_10-00-00.wav"),
                          "--timeline", f.p("t.png"), "--interval", "60", "--tz", "Europe/Prague", "--jobs", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(f.p("nameless.wav") + ": no start time known"), std::string::npos) << r.err;
  const QImage pic(QString::fromStdString(f.p("t.png")));
  ASSERT_FALSE(pic.isNull());
  // 09:00 to 10:00 local: rows 0, 1 (file a), 2..59 grey, 60 (file b).
  const TimelineLayout layout = TimelineLayoutFor(0, 60);
  ASSERT_EQ(pic.size(), QSize(layout.width(), layout.height()));
  const auto grey = [&](int row) {
    for (int x = 0; x < kSpectrogramWidth; ++x)
      if (pic.pixel(layout.marginWidth + x, layout.headerHeight + row) != qRgb(0xA0, 0xA0, 0xA0)) return false;
    return true;
  };
  EXPECT_FALSE(grey(0));
  EXPECT_FALSE(grey(1));
  for (int row = 2; row < 60; ++row) EXPECT_TRUE(grey(row)) << row;
  EXPECT_FALSE(grey(60));
  // The tones sit in their own columns: 500 Hz is bin 64 (columns 127, 128), 1000 Hz bin 128.
  EXPECT_NE(pic.pixel(layout.marginWidth + 127, layout.headerHeight + 0),
            pic.pixel(layout.marginWidth + 127, layout.headerHeight + 60));
}

// Every output of a parallel batch is byte for byte that of one job at a
// time, failures included, and a failing file stops no other.
TEST(RenderJobs, ParallelBatchesWriteTheSameBytesAsOneJob) {
  Folder f;
  std::vector<std::string> inputs;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "hive_20210817_0900" + std::to_string(10 + 3 * i) + ".wav";
    WriteSound(f.p(name), Tones(8000, 4.5 + i, {{300.0 + 100 * i, 6000}, {1200, 1000.0 * i}}), 8000);
    inputs.push_back(f.p(name));
  }
  std::ofstream(f.p("broken.wav")) << "no sound here";
  inputs.insert(inputs.begin() + 2, f.p("broken.wav"));

  std::string err[2];
  for (int run = 0; run < 2; ++run) {
    const std::string out = f.p("out" + std::to_string(run));
    std::vector<std::string> args = inputs;
    for (const char* a : {"--view", ".v.png", "--strip", ".s.bmp", "--csv", ".c.csv", "--bands", ".b.csv", "--interval",
                          "0.7", "--tz", "UTC", "--label", "7"})
      args.push_back(a);
    args.insert(args.end(), {"--out-dir", out, "--timeline", out + ".t.png", "--jobs", run == 0 ? "1" : "3"});
    const auto r = RunTool(args);
    EXPECT_EQ(r.status, 1);
    err[run] = r.err;
  }
  EXPECT_EQ(err[0], err[1]);
  EXPECT_NE(err[0].find("broken.wav: not a supported audio file"), std::string::npos) << err[0];
  const QStringList made = Entries(QString::fromStdString(f.p("out0")));
  EXPECT_EQ(made.size(), 5 * 4);
  EXPECT_EQ(Entries(QString::fromStdString(f.p("out1"))), made);
  for (const QString& name : made) {
    SCOPED_TRACE(name.toStdString());
    const QByteArray one = FileBytes(f.p("out0/" + name.toStdString()));
    EXPECT_FALSE(one.isEmpty());
    EXPECT_TRUE(one == FileBytes(f.p("out1/" + name.toStdString())));
  }
  const QByteArray t0 = FileBytes(f.p("out0.t.png"));
  EXPECT_FALSE(t0.isEmpty());
  EXPECT_TRUE(t0 == FileBytes(f.p("out1.t.png")));
}

struct timespec Modified(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}
bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// --update leaves files whose outputs are newer alone and renders the rest;
// --out-dir makes its folder.
TEST(RenderUpdate, SkipsFilesWhoseOutputsAreNewer) {
  Folder f;
  WriteSound(f.p("a.wav"), Cosine(20, 9000, 8 * 1024), 8000);
  WriteSound(f.p("b.wav"), Cosine(40, 9000, 8 * 1024), 8000);
  // Inputs from an hour ago, so that outputs made now are newer.
  for (const char* n : {"a.wav", "b.wav"}) {
    const struct utimbuf old = {::time(nullptr) - 3600, ::time(nullptr) - 3600};
    ::utime(f.p(n).c_str(), &old);
  }
  const std::vector<std::string> args = {f.p("a.wav"), f.p("b.wav"), "--out-dir", f.p("new/deeper"), "--csv",
                                         ".csv",       "--bands",    ".b.csv",    "--update"};
  ASSERT_EQ(RunTool(args).status, 0);
  // Outputs half an hour old: newer than the inputs, and a time that a
  // rewrite would change.
  const auto age = [&](const char* name) {
    const struct utimbuf t = {::time(nullptr) - 1800, ::time(nullptr) - 1800};
    ::utime(f.p(std::string("new/deeper/") + name).c_str(), &t);
    return Modified(f.p(std::string("new/deeper/") + name));
  };
  const auto aCsv = age("a.csv"), bCsv = age("b.csv");
  age("a.b.csv");
  ::unlink(f.p("new/deeper/b.b.csv").c_str());  // one output of b missing
  const auto r = RunTool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Modified(f.p("new/deeper/a.csv")) == aCsv);
  EXPECT_FALSE(Modified(f.p("new/deeper/b.csv")) == bCsv);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(f.p("new/deeper/b.b.csv"))));
  // A changed input is rendered again.
  ::utime(f.p("a.wav").c_str(), nullptr);
  ASSERT_EQ(RunTool(args).status, 0);
  EXPECT_FALSE(Modified(f.p("new/deeper/a.csv")) == aCsv);
}

TEST(RenderSummaryOptions, BadValuesAreUsageErrors) {
  Folder f;
  WriteSound(f.p("good.wav"), Cosine(40, 9000, 4 * 1024), 8000);
  const std::string in = f.p("good.wav"), b = f.p("b.csv");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{in, "--bands", b, "--band", "hum=300-190"}, "--band: 'hum=300-190'"},
      {{in, "--bands", b, "--band", "x=5000-6000"}, "band 'x' (5000-6000 Hz) holds no frequency bin at 8000 Hz"},
      {{in, "--bands", b, "--interval", "0"}, "--interval: '0'"},
      {{in, "--bands", b, "--resample", "999"}, "--resample: '999'"},
      {{in, "--bands", b, "--resample", "8000x"}, "--resample: '8000x'"},
      {{in, "--bands", b, "--start", "2021-08-17 09:15"}, "--start: '2021-08-17 09:15'"},
      {{in, in, "--timeline", f.p("t.png"), "--start", "2021-08-17T09:15:00Z"}, "--start needs exactly one input"},
      {{in, "--bands", b, "--tz", "Nowhere/Land"}, "--tz: 'Nowhere/Land'"},
      {{in, "--bands", b, "--jobs", "0"}, "--jobs: '0'"},
      {{in, "--bands", b, "--name-time", "%Y-%m"}, "--name-time: '%Y-%m' needs %Y, %m and %d"},
      {{in, "--timeline", f.p("t.bmp")}, "--timeline: '" + f.p("t.bmp") + "' must end in .png"},
      // One bands file takes several inputs; the per-file outputs do not.
      {{in, in, "--bands", b, "--view", f.p("v.png")}, "several input files need --out-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = RunTool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Entries(f.dir.path()), QStringList{"good.wav"});
  }
}

// NaN and infinite samples of a float file: one warning for the file, and
// the outputs are made.
TEST(RenderFloatInput, WarnsOncePerFileAboutSamplesThatAreNotNumbers) {
  Folder f;
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  std::vector<float> samples(4096, 0.25f);
  samples[10] = std::nanf("");
  samples[2000] = INFINITY;
  samples[3000] = -INFINITY;
  SNDFILE* s = sf_open(f.p("f.wav").c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(s);
  sf_writef_float(s, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(s);
  WriteSound(f.p("clean.wav"), Cosine(40, 9000, 4096), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const auto r = RunTool({f.p("f.wav"), f.p("clean.wav"), "--out-dir", f.p("o"), "--csv", ".csv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "vorblin-render: " + f.p("f.wav") +
                       ": warning: 3 samples are NaN or infinite (read as 0 or as full scale)\n");
  EXPECT_TRUE(QFile::exists(QString::fromStdString(f.p("o/f.csv"))));
}

TEST(RenderVerbose, SaysWhereEachStartTimeCameFrom) {
  Folder f;
  WriteSound(f.p("x_20210817_091500.wav"), Cosine(40, 9000, 4096), 8000);
  WriteSound(f.p("plain.wav"), Cosine(40, 9000, 4096), 8000);
  const auto r = RunTool({f.p("x_20210817_091500.wav"), f.p("plain.wav"), "--out-dir", f.p("o"), "--bands", ".csv",
                          "--tz", "UTC", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, f.p("x_20210817_091500.wav") +
                       ": start 2021-08-17T09:15:00.000Z from file name, pattern *%Y%m%d_%H%M%S*\n" + f.p("plain.wav") +
                       ": start time unknown\n");
}

}  // namespace
}  // namespace vorblin
