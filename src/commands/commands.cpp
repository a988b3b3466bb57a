/*
 * Turns user actions into captions, dialog questions and a saved bitmap. Both export entry points
 * end in ExportSpectrogram and differ only in the name they propose. The caller's dialogFileName
 * carries the last path from one export to the next.
 */
#include "commands/commands.h"

#include <QFile>

#include "commands/strunit.h"
#include "display/bmp_file.h"

namespace vorblin {

QString PauseCaption(bool Paused) { return Paused ? QStringLiteral("&Start") : QStringLiteral("&Stop"); }

QString TogglePause(bool& Paused) {
  Paused = !Paused;
  return PauseCaption(Paused);
}

QString AskColonyLabel(Dialogs& dialogs) {
  const QString defaultLabel = QStringLiteral("1");
  const std::optional<QString> answer = dialogs.inputBox(
      QStringLiteral("Zadej číslo včelstva"), QStringLiteral("Zadejte číslo včelstva nebo jiné údaje:"), defaultLabel);
  return answer ? *answer : defaultLabel;
}

// "a.bmp.txt" stays as it is, while "a.BMP" becomes "a.BMP.bmp". An empty name would become
// ".bmp", so ExportSpectrogram rules that out first.
QString ExportFileName(const QString& chosen) {
  // The search runs over the name's bytes as the file system stores them.
  if (FindFrom(QFile::encodeName(chosen), QByteArrayLiteral(".bmp"), 1) == 0) return chosen + QStringLiteral(".bmp");
  return chosen;
}

bool ExportSpectrogram(Dialogs& dialogs, QString& dialogFileName, const QImage& image) {
  const std::optional<QString> chosen =
      dialogs.saveFile(dialogFileName, QStringLiteral("Bitmap file"), QStringLiteral("*.bmp"));
  if (!chosen) return false;
  // Stored before the empty check, so an empty answer also replaces the remembered name.
  dialogFileName = *chosen;
  if (chosen->isEmpty()) return false;
  SaveBmpReplacing(image, ExportFileName(*chosen));
  return true;
}

bool ExportFromButton(Dialogs& dialogs, QString& dialogFileName, const QString& ColonyLabel, const QImage& image) {
  dialogFileName = ColonyLabel;
  return ExportSpectrogram(dialogs, dialogFileName, image);
}

bool ExportFromMenu(Dialogs& dialogs, QString& dialogFileName, const QImage& image) {
  return ExportSpectrogram(dialogs, dialogFileName, image);
}

}  // namespace vorblin
