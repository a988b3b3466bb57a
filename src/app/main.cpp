// Program start: the application, the main window (whose creation ends with
// the start-up sequence), the hidden About window, then the event loop until
// the main window has closed.
#include <QApplication>
#include <QFile>
#include <QIcon>

#include "app/about.h"
#include "app/main_window.h"
#include "capture/wave_in.h"
#include "platform/qt_dialogs.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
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

  vorblin::QtDialogs dialogs;
  std::unique_ptr<vorblin::WaveInDevice> device = vorblin::makeSystemDevice();
  vorblin::TForm1 Form1(*device, dialogs);
  dialogs.setOwner(&Form1);

  vorblin::TfrmAbout frmAbout(&Form1);
  Form1.setAboutWindow(&frmAbout);

  vorblin::centreOnScreen(Form1);
  Form1.show();
  return app.exec();
}
