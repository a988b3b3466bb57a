// The command line of vorblin-render: errors, several inputs, help and man
// page, and the program itself started without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <csignal>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <fstream>
#include <set>

#include "commands/conversions.h"
#include "output/pending_output.h"
#include "render/cli.h"
#include "render_test_util.h"

namespace vorblin {
namespace {

using test_support::Cosine;
using test_support::Entries;
using test_support::RunTool;
using test_support::WriteSound;

QByteArray FileHash(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// A folder with inputs of every kind the error cases need.
class Inputs {
 public:
  Inputs() {
    WriteSound(p("good.wav"), Cosine(40, 9000, 4 * 1024), 16000);
    WriteSound(p("other.wav"), Cosine(20, 9000, 3 * 1024), 8000);
    WriteSound(p("stereo.wav"), std::vector<std::int16_t>(2 * 2048, 100), 8000, 2);
    WriteSound(p("short.wav"), Cosine(4, 1000, 300), 8000);  // no whole block
    WriteSound(p("tiny.wav"), Cosine(4, 1000, 700), 8000);   // one block, no tick
    std::ofstream(p("text.txt")) << "not a sound at all, just some words\n";
    std::ofstream(p("empty.wav"));
    QDir(dir.path()).mkdir("sub");
    WriteSound(p("sub/good.wav"), Cosine(10, 9000, 2048), 16000);
    QFile::copy(QStringLiteral(VORBLIN_RENDER_CORPUS_DIR "/rate0.wav"), QString::fromStdString(p("rate0.wav")));
    QFile::link(QString::fromStdString(p("good.wav")), QString::fromStdString(p("link.wav")));
  }
  std::string p(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
  QTemporaryDir dir;
};

struct ErrorCase {
  const char* what;
  std::vector<std::string> args;  // "@/" stands for the inputs' folder
  int status;
  const char* message;            // part of stderr, "@/" as above
  std::vector<std::string> made;  // outputs that must exist afterwards
};

// Each case runs on a fresh folder: the status, one clear message, the
// outputs that must be there, and nothing else new in the folder: no partial
// output, no left-over temporary, every input unchanged.
TEST(RenderErrors, EachFailureIsReportedAndLeavesNoPartialOutput) {
  const ErrorCase cases[] = {
      {"missing file", {"@/missing.wav", "--csv", "@/o.csv"}, 1, "@/missing.wav: No such file or directory", {}},
      {"not audio", {"@/text.txt", "--csv", "@/o.csv"}, 1, "@/text.txt: not a supported audio file", {}},
      {"empty file", {"@/empty.wav", "--csv", "@/o.csv"}, 1, "@/empty.wav: empty file", {}},
      {"no whole block", {"@/short.wav", "--view", "@/v.png"}, 1, "@/short.wav: no complete block of 512 samples", {}},
      {"sample rate 0", {"@/rate0.wav", "--csv", "@/o.csv"}, 1, "@/rate0.wav: invalid header: sample rate", {}},
      {"strip without a row", {"@/tiny.wav", "--csv", "@/o.csv", "--strip", "@/s.png"}, 1, "too short for --strip", {}},
      {"folder as input", {"@/sub", "--csv", "@/o.csv"}, 1, "@/sub: is a directory", {}},
      {"unknown option", {"@/good.wav", "--csv", "@/o.csv", "--colour"}, 2, "unknown option '--colour'", {}},
      {"option without value", {"@/good.wav", "--csv"}, 2, "option '--csv' needs a value", {}},
      {"option twice", {"@/good.wav", "--csv", "@/o.csv", "--csv", "@/p.csv"}, 2, "'--csv' given twice", {}},
      {"nothing to write", {"@/good.wav"}, 2, "nothing to write", {}},
      {"no input", {"--csv", "@/o.csv"}, 2, "no input file", {}},
      {"sensitivity too high",
       {"@/good.wav", "--csv", "@/o.csv", "--sensitivity", "20.5"},
       2,
       "--sensitivity: '20.5'",
       {}},
      {"sensitivity too low", {"@/good.wav", "--csv", "@/o.csv", "--sensitivity=0.05"}, 2, "--sensitivity: '0.05'", {}},
      {"sensitivity with comma",
       {"@/good.wav", "--csv", "@/o.csv", "--sensitivity", "0,5"},
       2,
       "--sensitivity: '0,5'",
       {}},
      {"sensitivity not a number",
       {"@/good.wav", "--csv", "@/o.csv", "--sensitivity", "nan"},
       2,
       "--sensitivity: 'nan'",
       {}},
      {"channel 0", {"@/good.wav", "--csv", "@/o.csv", "--channel", "0"}, 2, "--channel: '0'", {}},
      {"channel not a number", {"@/good.wav", "--csv", "@/o.csv", "--channel", "2x"}, 2, "--channel: '2x'", {}},
      {"channel beyond the file",
       {"@/stereo.wav", "--csv", "@/o.csv", "--channel", "3"},
       1,
       "@/stereo.wav: has 2 channels, no channel 3",
       {}},
      {"picture of unknown kind",
       {"@/good.wav", "--view", "@/v.jpg"},
       2,
       "--view: '@/v.jpg' must end in .png or .bmp",
       {}},
      {"label too long", {"@/good.wav", "--view", "@/v.png", "--label", std::string(256, 'x')}, 2, "--label", {}},
      {"output over the input", {"@/good.wav", "--csv", "@/good.wav"}, 2, "would overwrite this input file", {}},
      {"output over the input by a link", {"@/good.wav", "--csv", "@/link.wav"}, 2, "would overwrite", {}},
      {"output is a folder", {"@/good.wav", "--view", "@/v.png", "--csv", "@/sub"}, 2, "@/sub: is a folder", {}},
      {"two outputs in one file", {"@/good.wav", "--view", "@/x.png", "--strip", "@/x.png"}, 2, "written twice", {}},
      {"missing output folder",
       {"@/good.wav", "--csv", "@/o.csv", "--view", "@/nodir/v.png"},
       1,
       "cannot write @/nodir/v.png: No such file or directory",
       {}},
      {"output folder is a file",
       {"@/good.wav", "--csv", "@/text.txt/o.csv"},
       1,
       "cannot write @/text.txt/o.csv: Not a directory",
       {}},
      {"several files without --out-dir",
       {"@/good.wav", "@/other.wav", "--csv", "@/o.csv"},
       2,
       "several input files need --out-dir",
       {}},
      {"--out-dir not a folder",
       {"@/good.wav", "--out-dir", "@/text.txt", "--csv", ".csv"},
       2,
       "--out-dir: '@/text.txt' is not a folder",
       {}},
      {"--out-dir with a path",
       {"@/good.wav", "--out-dir", "@/sub", "--csv", "@/o.csv"},
       2,
       "must be a file name suffix",
       {}},
      {"--out-dir, same name twice",
       {"@/good.wav", "@/sub/good.wav", "--out-dir", "@/", "--csv", ".csv"},
       2,
       "written twice",
       {}},
      {"several files, one failing",
       {"@/good.wav", "@/text.txt", "@/other.wav", "--out-dir", "@/", "--csv", ".csv", "--strip", ".png"},
       1,
       "@/text.txt: not a supported audio file",
       {"good.csv", "good.png", "other.csv", "other.png"}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in;
    const std::string root = in.dir.path().toStdString() + "/";
    auto expand = [&](std::string s) {
      for (std::size_t at; (at = s.find("@/")) != std::string::npos;) s.replace(at, 2, root);
      return s;
    };
    const QStringList before = Entries(in.dir.path());
    const QByteArray goodHash = FileHash(in.dir.path() + "/good.wav");
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a));

    const auto r = RunTool(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(expand(c.message)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("vorblin-render: ", 0), 0u) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("--help"), std::string::npos);
    }

    QStringList expected = before;
    for (const auto& m : c.made) expected << QString::fromStdString(m);
    expected.sort();
    EXPECT_EQ(Entries(in.dir.path()), expected);
    EXPECT_EQ(FileHash(in.dir.path() + "/good.wav"), goodHash);
  }
}

// With --out-dir every input gets its own outputs, named after it, and they
// are what rendering that input alone gives.
TEST(RenderOutDir, NamesOutputsAfterEachInputAndMatchSingleRuns) {
  Inputs in;
  const std::string root = in.dir.path().toStdString() + "/";
  QDir(in.dir.path()).mkdir("out");
  const auto r = RunTool({root + "good.wav", root + "other.wav", "--out-dir", root + "out", "--view", ".view.bmp",
                          "--strip", ".strip.png", "--csv", ".csv", "--label", "č. 7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Entries(in.dir.path() + "/out"), (QStringList{"good.csv", "good.strip.png", "good.view.bmp", "other.csv",
                                                          "other.strip.png", "other.view.bmp"}));
  ASSERT_EQ(RunTool({root + "other.wav", "--view", root + "v.bmp", "--strip", root + "s.png", "--csv", root + "c.csv",
                     "--label", "č. 7"})
                .status,
            0);
  EXPECT_EQ(FileHash(in.dir.path() + "/out/other.view.bmp"), FileHash(in.dir.path() + "/v.bmp"));
  EXPECT_EQ(FileHash(in.dir.path() + "/out/other.strip.png"), FileHash(in.dir.path() + "/s.png"));
  EXPECT_EQ(FileHash(in.dir.path() + "/out/other.csv"), FileHash(in.dir.path() + "/c.csv"));
}

// An existing output is replaced whole, keeping its permissions.
TEST(RenderOutDir, ReplacesAnExistingOutputKeepingItsMode) {
  Inputs in;
  const QString csv = in.dir.path() + "/o.csv";
  std::ofstream(csv.toStdString()) << "old content that is longer than nothing\n";
  ASSERT_EQ(::chmod(csv.toLocal8Bit().constData(), 0640), 0);
  ASSERT_EQ(RunTool({in.p("other.wav"), "--csv", csv.toStdString()}).status, 0);
  EXPECT_EQ(test_support::ReadCsv(csv.toStdString()).size(), 1u + 6u);
  struct stat st {};
  ASSERT_EQ(::stat(csv.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Every tenth from 0.1 to 20.0 gives the float that the live sensitivity
// control gives at that position.
TEST(RenderSensitivity, TenthsGiveTheLiveValues) {
  for (int position = 1; position <= 200; ++position) {
    const std::string text = std::to_string(position / 10) + "." + std::to_string(position % 10);
    const auto s = ParseSensitivity(text);
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(*s, SensitivityFromPosition(position)) << text;
  }
}

// Every --name in the text; in troff a hyphen is written "\-".
std::set<std::string> Options(const std::string& text, const QRegularExpression& re) {
  std::set<std::string> found;
  for (auto it = re.globalMatch(QString::fromStdString(text)); it.hasNext();)
    found.insert("--" + it.next().captured(1).replace(QStringLiteral("\\-"), QStringLiteral("-")).toStdString());
  return found;
}

TEST(RenderHelp, HelpAndManPageNameTheSameOptions) {
  std::ifstream man(VORBLIN_SOURCE_DIR "/doc/vorblin-render.1");
  ASSERT_TRUE(man) << "no doc/vorblin-render.1";
  const std::string page((std::istreambuf_iterator<char>(man)), std::istreambuf_iterator<char>());
  const auto inHelp = Options(RenderHelpText(), QRegularExpression(R"(--([a-z][a-z-]*))"));
  const auto inMan = Options(page, QRegularExpression(R"(\\-\\-([a-z](?:[a-z]|\\-)*))"));
  EXPECT_FALSE(inHelp.empty());
  EXPECT_EQ(inHelp, inMan);
  // And --help prints exactly that text.
  const auto r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, RenderHelpText());
}

// The program itself: no display and no QT_QPA_PLATFORM needed, nothing on
// standard error when all goes well, and the label's text drawn.
TEST(RenderProcess, RunsWithoutADisplay) {
  Inputs in;
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("QT_QPA_PLATFORM");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  p.setProcessEnvironment(env);

  p.start(VORBLIN_RENDER_EXE, {"--version"});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_TRUE(p.readAllStandardOutput().startsWith("vorblin-render "));

  const QString withLabel = in.dir.path() + "/l.png", without = in.dir.path() + "/n.png";
  p.start(VORBLIN_RENDER_EXE, {QString::fromStdString(in.p("good.wav")), "--view", withLabel, "--label", "123"});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.readAllStandardError(), QByteArray());
  p.start(VORBLIN_RENDER_EXE, {QString::fromStdString(in.p("good.wav")), "--view", without});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0);

  // The label is white text in the cell at (159, 215), rows 215..227.
  const QImage a(withLabel), b(without);
  ASSERT_EQ(a.size(), b.size());
  int white = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) {
        EXPECT_TRUE(x >= 159 && y >= 215 && y <= 227) << x << "," << y;
        white += a.pixel(x, y) == qRgb(255, 255, 255);
      }
  EXPECT_GT(white, 10);
}

// Stopped part way, even by SIGKILL, the program leaves no temporary: its
// outputs are unnamed files until they are complete.
TEST(RenderProcess, AKilledRunLeavesNoTemporary) {
  QTemporaryDir dir;
  const std::string input = dir.path().toStdString() + "/long.wav";
  WriteSound(input, Cosine(30, 8000, 8000 * 60 * 30), 8000);  // 30 minutes
  for (int sig : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(sig);
    QProcess p;
    p.start(VORBLIN_RENDER_EXE, {QString::fromStdString(input), "--csv", dir.path() + "/o.csv", "--strip",
                                 dir.path() + "/o.png", "--bands", dir.path() + "/o.b.csv"});
    ASSERT_TRUE(p.waitForStarted());
    // Wait (by the clock: a loaded machine starts the program slowly) until
    // the program holds its three outputs open, then kill it. A PNG strip
    // also keeps its rows in an unnamed spill file, so there may be more.
    const QString fds = QStringLiteral("/proc/%1/fd").arg(p.processId());
    int open = 0;
    const QDeadlineTimer deadline(60000);
    while (open < 3 && !deadline.hasExpired() && p.state() == QProcess::Running) {
      open = 0;
      for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + fd).toLocal8Bit().constData(), target, sizeof target);
        open += n > 0 && QString::fromLocal8Bit(target, static_cast<int>(n)).startsWith(dir.path() + "/#");
      }
      if (open < 3) QThread::msleep(1);
    }
    ASSERT_GE(open, 3);
    ::kill(static_cast<pid_t>(p.processId()), sig);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);  // ended by the signal, not done
    EXPECT_EQ(Entries(dir.path()), QStringList{"long.wav"});
  }
}

// Where unnamed files are not possible the temporaries have names; a run
// removes those of its outputs that a killed run left (older than itself),
// and nothing else.
TEST(RenderProgram, StaleNamedTemporariesOfAnOutputAreRemoved) {
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString() + "/";
  WriteSound(d + "in.wav", Cosine(30, 8000, 4096), 8000);
  const std::vector<std::string> stale = {".o.csv.vorblin-tmp.Ab12Cd"};
  const std::vector<std::string> kept = {".o.csv.vorblin-tmp.Ab12Cde", ".p.csv.vorblin-tmp.Ab12Cd",
                                         ".o.csv.XXXXXX-tmp.Ab12Cd", ".o.csv.vorblin-tmp.NewOne"};
  for (const auto& n : stale) std::ofstream(d + n) << "left by a killed run";
  for (const auto& n : kept) std::ofstream(d + n) << "not ours, or not old";
  const struct utimbuf old = {::time(nullptr) - 3600, ::time(nullptr) - 3600};
  for (const auto& n : stale) ::utime((d + n).c_str(), &old);
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) ::utime((d + kept[i]).c_str(), &old);
  const struct utimbuf later = {::time(nullptr) + 3600, ::time(nullptr) + 3600};
  ::utime((d + kept.back()).c_str(), &later);  // a run that is still going

  ASSERT_EQ(RunTool({d + "in.wav", "--csv", d + "o.csv"}).status, 0);
  QStringList expected = {"in.wav", "o.csv"};
  for (const auto& n : kept) expected << QString::fromStdString(n);
  expected.sort();
  EXPECT_EQ(Entries(dir.path()), expected);

  // The named way itself: whole on commit, nothing left without one.
  {
    PendingOutput named(d + "n.txt", false);
    EXPECT_FALSE(named.unnamed());
    EXPECT_TRUE(QFile::exists(QString::fromStdString(named.tempPath())));
    WriteAll(named.fd(), "abc", 3);
    named.commit();
  }
  {
    PendingOutput dropped(d + "m.txt", false);
    WriteAll(dropped.fd(), "abc", 3);
  }
  {
    PendingOutput unnamed(d + "u.txt");
    EXPECT_TRUE(unnamed.unnamed());
    WriteAll(unnamed.fd(), "xyz", 3);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(d + "u.txt")));
    unnamed.commit();
  }
  expected << "n.txt"
           << "u.txt";
  expected.sort();
  EXPECT_EQ(Entries(dir.path()), expected);
  std::ifstream n(d + "n.txt"), u(d + "u.txt");
  std::string a, b;
  n >> a;
  u >> b;
  EXPECT_EQ(a, "abc");
  EXPECT_EQ(b, "xyz");
}

}  // namespace
}  // namespace vorblin
