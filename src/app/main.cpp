// Program start: the options that need no display, the application, the main
// window (whose creation ends with the start-up sequence), the hidden About
// window, then the event loop until the main window has closed.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QTranslator>
#include <cstdio>

#include "app/about.h"
#include "app/application.h"
#include "app/display_link.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "capture/wave_in.h"
#include "platform/qt_dialogs.h"

int main(int argc, char** argv) {
  std::string text;
  if (const std::optional<int> status = vorblin::handleCommandLine(argc, argv, text)) {
    std::fputs(text.c_str(), stdout);
    return *status;
  }
  if (!vorblin::displayExpected(argc, argv)) {
    std::fprintf(stderr, "%s\n", vorblin::kNoDisplayMessage);
    return 1;
  }

  // A display that is named but cannot be opened ends here with the same line.
  std::optional<vorblin::DisplayStartGuard> displayGuard(std::in_place);
  vorblin::chooseDisplayTransport();
  QApplication app(argc, argv);
  displayGuard.reset();
  vorblin::widenDisplaySendBuffer(app);

  // Qt's own dialogs and buttons in the user's language.
  const std::unique_ptr<QTranslator> translator = vorblin::loadQtTranslations(QLocale::system());
  if (translator) QCoreApplication::installTranslator(translator.get());

  // The application title "Tesmarok" is the caption of the error box
  // (vorblin::kApplicationTitle). It is deliberately not made the
  // application's display name, which Qt would append to every window title.
  // The desktop entry names the program for the desktop's task bar.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.vorblin.Vorblin"));
  // The program's icon, for the main window and every box it shows.
  QIcon icon;
  for (const char* file : {":/icons/vorblin-16.png", ":/icons/vorblin-32.png", ":/icons/vorblin-64.png"})
    if (QFile::exists(QString::fromLatin1(file))) icon.addFile(QString::fromLatin1(file));
  QApplication::setWindowIcon(icon);

  vorblin::QtDialogs dialogs(QString::fromLatin1(vorblin::kApplicationTitle));
  std::unique_ptr<vorblin::WaveInDevice> device = vorblin::makeSystemDevice();
  vorblin::TForm1 Form1(*device, dialogs);
  dialogs.setOwner(&Form1);

  vorblin::TfrmAbout frmAbout(&Form1);
  Form1.setAboutWindow(&frmAbout);

  vorblin::centreOnScreen(Form1);
  Form1.show();
  return app.exec();
}
