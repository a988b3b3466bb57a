// vorblin-monitor: unattended recording of one colony, with band levels and a
// daily timeline; meant to run as a system service.
#include <QGuiApplication>
#include <iostream>
#include <string>
#include <vector>

#include "monitor/app.h"

namespace {

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::cerr << "vorblin-monitor: " << text.toStdString() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(qtMessage);
  // The timeline's text needs Qt's font machinery, but no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QGuiApplication app(qtArgc, qtArgv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vorblin::monitor::RunMonitor(args, std::cout, std::cerr);
}
