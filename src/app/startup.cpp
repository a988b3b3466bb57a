/*
 * Does the work around the making of the application object: answers the options that need no
 * window, judges from arguments and environment whether a display can be there, and loads Qt's own
 * texts. DisplayStartGuard swaps in startHandler, which stores messages in `held` until finish()
 * puts the former handler back and replays them. That state is global to the file, so two guards
 * must not be alive at once.
 */
#include "app/startup.h"

#include <QLibraryInfo>
#include <QMutex>
#include <QStringList>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if __has_include("vorblin_version.h")
#include "vorblin_version.h"
#endif
#ifndef VORBLIN_VERSION
#error "VORBLIN_VERSION is not defined: the build passes it or vorblin_version.h provides it"
#endif

namespace vorblin {

const char* const kNoDisplayMessage =
    "vorblin: the window needs a display (X11 or Wayland) and none can be opened; "
    "vorblin-render makes the same pictures from recordings without one";

namespace {

constexpr const char* kUsage =
    "Usage: vorblin [--help | --version]\n"
    "\n"
    "Vorblin records from the sound system's default input and shows the sound as an\n"
    "oscillogram, a bar spectrum and a scrolling spectrogram in a window, which needs a\n"
    "display (X11 or Wayland).\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "For pictures and spectra of recorded files, with no display needed, see\n"
    "vorblin-render(1).\n";

// An empty variable counts as unset, so `DISPLAY=` does not pass for a display.
bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Messages held back while the application object is made.
struct Held {
  QtMsgType type;
  int line;
  QString message;
  // Copies, because the pointers in a QMessageLogContext need not outlive the handler call.
  std::string file, function, category;
};
QMutex heldMutex;
std::vector<Held> held;
QtMessageHandler previousHandler = nullptr;

void startHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // The process ends here with its own message in place of Qt's; _Exit runs no destructors or
  // atexit handlers, and the held messages are not printed.
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", kNoDisplayMessage);
    std::fflush(stderr);
    std::_Exit(1);
  }
  QMutexLocker lock(&heldMutex);
  held.push_back(Held{type, context.line, message, context.file ? context.file : "",
                      context.function ? context.function : "", context.category ? context.category : ""});
}

}  // namespace

std::optional<int> handleCommandLine(int argc, char** argv, std::string& out) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      out = kUsage;
      return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
      out = std::string("vorblin ") + VORBLIN_VERSION + "\n";
      return 0;
    }
  }
  return std::nullopt;
}

bool displayExpected(int argc, char** argv) {
  QString platform = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"));
  bool displayArgument = false;  // X11's -display, which Qt takes as DISPLAY
  // Stops one short of the end, because an option needs a value after it; the last -platform wins
  // over earlier ones and over the environment.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
      platform = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0) displayArgument = true;
  }
  // A list of fallbacks ("wayland;xcb") is tried in order; its first entry
  // decides here. Options after a colon ("xcb:...") do not change the kind.
  const QString kind = platform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0);
  const bool needsDisplay = kind.isEmpty() || kind == QLatin1String("xcb") || kind.startsWith(QLatin1String("wayland"));
  if (!needsDisplay) return true;
  // Only presence is tested: a display that is named but does not answer can still end in a fatal
  // message, which startHandler takes.
  return displayArgument || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

DisplayStartGuard::DisplayStartGuard() { previousHandler = qInstallMessageHandler(startHandler); }

DisplayStartGuard::~DisplayStartGuard() { finish(); }

void DisplayStartGuard::finish() {
  if (!active_) return;
  active_ = false;
  // Must come before the replay: with startHandler still installed, qt_message_output would put
  // each message back into `held`.
  qInstallMessageHandler(previousHandler);
  std::vector<Held> messages;
  {
    QMutexLocker lock(&heldMutex);
    // Taken out under the lock and replayed after its release, so heldMutex is not kept while
    // another handler runs.
    messages.swap(held);
  }
  for (Held& h : messages) {
    // Undoes startHandler's change of null to empty; the pointers lead into `h`, which outlives
    // the call.
    QMessageLogContext context(h.file.empty() ? nullptr : h.file.c_str(), h.line,
                               h.function.empty() ? nullptr : h.function.c_str(),
                               h.category.empty() ? nullptr : h.category.c_str());
    qt_message_output(h.type, context, h.message);
  }
}

std::unique_ptr<QTranslator> loadQtTranslations(const QLocale& locale) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto translator = std::make_unique<QTranslator>();
  // qtbase holds the texts of the dialogs and standard buttons; "qt" is the
  // older catalogue that some languages still ship instead.
  for (const char* catalogue : {"qtbase", "qt"})
    if (translator->load(locale, QString::fromLatin1(catalogue), QStringLiteral("_"), folder)) return translator;
  return nullptr;
}

}  // namespace vorblin
