// What happens before there is a window: --help and --version, the one-line
// refusal without a display, and Qt's translations for the user's language.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"

namespace vorblin {
namespace {

#ifdef VORBLIN_PROGRAM
struct ProgramRun {
  int status = -1;
  QString out, err;
};

// The real program, with the display variables of `display` only (none when
// empty) and no platform chosen for Qt.
ProgramRun runProgram(const QStringList& args, const QString& display = QString()) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
  if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
  // The sanitizer builds: the Qt libraries' own allocations at a fatal exit
  // are not this program's leaks.
  env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(QStringLiteral(VORBLIN_PROGRAM), args);
  ProgramRun run;
  if (!process.waitForFinished(20000)) {
    process.kill();
    process.waitForFinished();
    ADD_FAILURE() << "the program did not end";
    return run;
  }
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
  run.err = QString::fromLocal8Bit(process.readAllStandardError());
  return run;
}

TEST(Startup, HelpAndVersionNeedNoDisplay) {
  const ProgramRun version = runProgram({QStringLiteral("--version")});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, QStringLiteral("vorblin " VORBLIN_TEST_VERSION "\n"));
  EXPECT_EQ(version.err, QString());
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ProgramRun help = runProgram({QString::fromLatin1(option)});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: vorblin"))) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("vorblin-render"))) << help.out.toStdString();
    EXPECT_EQ(help.err, QString());
  }
}

// No display at all, and a display that is named but cannot be opened: one
// line that says so and names the renderer, status 1, nothing of Qt's.
TEST(Startup, WithoutADisplayTheProgramSaysSoInOneLine) {
  const QString line = QString::fromLatin1(kNoDisplayMessage) + QLatin1Char('\n');
  ASSERT_TRUE(line.contains(QStringLiteral("vorblin-render")));
  for (const char* display : {"", ":4093"}) {
    SCOPED_TRACE(display);
    const ProgramRun run = runProgram({}, QString::fromLatin1(display));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, QString());
  }
}

#endif  // VORBLIN_PROGRAM

// Sets environment variables for one case and restores them after.
class Environment {
 public:
  void set(const char* name, const char* value) {
    saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    if (value) qputenv(name, value);
    else qunsetenv(name);
  }
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      if (it->wasSet) qputenv(it->name, it->value);
      else qunsetenv(it->name);
  }

 private:
  struct Saved {
    const char* name;
    bool wasSet;
    QByteArray value;
  };
  std::vector<Saved> saved_;
};

TEST(Startup, ADisplayIsExpectedOnlyWhereQtWouldNeedOne) {
  const struct {
    const char* platform;  // QT_QPA_PLATFORM
    const char* display;
    const char* wayland;
    const char* argument;  // a -platform argument, or "-display" for that option
    bool expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false},          {nullptr, ":0", nullptr, nullptr, true},
      {nullptr, nullptr, "wayland-0", nullptr, true},       {"xcb", nullptr, nullptr, nullptr, false},
      {"wayland-egl", nullptr, "wayland-0", nullptr, true}, {"wayland;xcb", nullptr, nullptr, nullptr, false},
      {"offscreen", nullptr, nullptr, nullptr, true},       {"xcb", nullptr, nullptr, "offscreen", true},
      {"offscreen", nullptr, nullptr, "xcb", false},        {nullptr, nullptr, nullptr, "-display", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.platform ? c.platform : "-") << " " << (c.display ? c.display : "-") << " "
                                      << (c.wayland ? c.wayland : "-") << " " << (c.argument ? c.argument : "-"));
    Environment env;
    env.set("QT_QPA_PLATFORM", c.platform);
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland);
    std::vector<QByteArray> args = {"vorblin"};
    if (c.argument && std::string(c.argument) == "-display") args.insert(args.end(), {"-display", ":0"});
    else if (c.argument) args.insert(args.end(), {"-platform", c.argument});
    std::vector<char*> argv;
    for (QByteArray& a : args) argv.push_back(a.data());
    EXPECT_EQ(displayExpected(int(argv.size()), argv.data()), c.expected);
  }
}

TEST(Startup, QtsOwnButtonsFollowTheUsersLanguage) {
  const std::unique_ptr<QTranslator> czech = loadQtTranslations(QLocale(QStringLiteral("cs_CZ")));
  ASSERT_NE(czech, nullptr) << "Qt's Czech translations are not installed";
  QCoreApplication::installTranslator(czech.get());
  QDialogButtonBox buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Save)->text(), QString::fromUtf8("Uložit"));
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("Zrušit"));
  QCoreApplication::removeTranslator(czech.get());
  QDialogButtonBox english(QDialogButtonBox::Save);
  EXPECT_EQ(english.button(QDialogButtonBox::Save)->text(), QStringLiteral("Save"));
}

}  // namespace
}  // namespace vorblin
