#pragma once
// What the program does before it has a window: the options that need no
// display (--help, --version), the check that a display is there at all, and
// Qt's own translations for the user's language.

#include <QLocale>
#include <memory>
#include <optional>
#include <string>

class QTranslator;

namespace vorblin {

// The one line printed when there is no display to open the window on.
extern const char* const kNoDisplayMessage;

// Handles --help / -h and --version. Returns the exit status when the program
// should end here (its text is then in `out`), nullopt to go on starting. Any
// other argument is left for Qt's own options (-platform and the like).
std::optional<int> handleCommandLine(int argc, char** argv, std::string& out);

// Whether the window can have a display, judged from the environment before
// Qt starts: false when Qt would use X11 or Wayland (the default) and neither
// DISPLAY nor WAYLAND_DISPLAY is set (nor a -display argument). Another
// platform named with QT_QPA_PLATFORM or -platform (offscreen, vnc, ...) is
// taken as it is.
bool displayExpected(int argc, char** argv);

// Routes Qt's messages while the application object is being made: a fatal
// one (no platform plugin could connect to a display) prints
// kNoDisplayMessage and ends the process with status 1; the others are held
// back and passed on when `finish()` is called after the application exists.
class DisplayStartGuard {
 public:
  DisplayStartGuard();
  ~DisplayStartGuard();
  void finish();

 private:
  bool active_ = true;
};

// Qt's translations of its own dialogs and buttons (the file dialog,
// "Cancel", "Save", ...) for `locale`, from Qt's translations folder, or null
// when that language has none. The program's own texts are not translated.
std::unique_ptr<QTranslator> loadQtTranslations(const QLocale& locale);

}  // namespace vorblin
