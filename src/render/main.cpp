// vorblin-render: spectrogram pictures and spectra from recorded audio files.
#include <unistd.h>

#include <QGuiApplication>
#include <iostream>
#include <string>
#include <vector>

#include "output/pending_output.h"
#include "render/cli.h"
#include "render/decoder_messages.h"

namespace {

// Qt's notes about its environment (no XDG_RUNTIME_DIR and the like) are no
// business of someone rendering a file; only its serious messages are shown.
std::ostream* gErr = &std::cerr;

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) *gErr << "vorblin-render: " << text.toStdString() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(qtMessage);
  // Text on the pictures needs a GUI application, but no display: the
  // offscreen platform unless the caller chose one.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt sees only the program name, so that no file name is taken for one of
  // Qt's own options (-platform, -reverse, ...).
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QGuiApplication app(qtArgc, qtArgv);

  vorblin::RemovePendingOutputsOnSignal();
  const std::vector<std::string> args(argv + 1, argv + argc);
  vorblin::DecoderMessages messages("vorblin-render");
  gErr = &messages.err();
  const int status = vorblin::RunRender(args, std::cout, messages.err(), messages.terminal());
  messages.err().flush();
  gErr = &std::cerr;
  return status;
}
