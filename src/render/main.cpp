// vorblin-render: spectrogram pictures and spectra from recorded audio files.
#include <unistd.h>

#include <QGuiApplication>
#include <iostream>
#include <string>
#include <vector>

#include "render/cli.h"

int main(int argc, char** argv) {
  // Text on the pictures needs a GUI application, but no display: the
  // offscreen platform unless the caller chose one.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt sees only the program name, so that no file name is taken for one of
  // Qt's own options (-platform, -reverse, ...).
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QGuiApplication app(qtArgc, qtArgv);

  const std::vector<std::string> args(argv + 1, argv + argc);
  return vorblin::RunRender(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
