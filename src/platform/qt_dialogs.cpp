/*
 * Shows the program's modal boxes with Qt widgets owned by one window. Each call builds its dialog
 * on the stack, runs it to the end and returns the answer, so only the last save folder carries
 * over from call to call. A cancelled dialog gives nullopt, which callers can tell from an empty
 * answer.
 */
#include "platform/qt_dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace vorblin {

void centreOnScreen(QWidget& window) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The size must be settled first, since the centring below works from the frame's width and
  // height.
  window.adjustSize();
  QRect frame = window.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

void QtDialogs::messageBox(const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner_);
  box.exec();
}

void QtDialogs::errorBox(const QString& text) {
  QMessageBox box(QMessageBox::Critical, errorCaption_, text, QMessageBox::Ok, owner_);
  box.exec();
}

std::optional<QString> QtDialogs::inputBox(const QString& caption, const QString& prompt, const QString& defaultText) {
  QDialog dialog(owner_);
  dialog.setWindowTitle(caption);
  // The layout, label, field and buttons belong to the dialog, which deletes them when it goes out
  // of scope.
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(prompt, &dialog);
  auto* field = new QLineEdit(&dialog);
  field->setObjectName(QStringLiteral("field"));
  field->setMaxLength(255);
  field->setText(defaultText);
  field->selectAll();
  label->setBuddy(field);
  auto* buttons = new QDialogButtonBox(&dialog);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(label);
  layout->addWidget(field);
  layout->addWidget(buttons);
  dialog.setMinimumWidth(300);
  centreOnScreen(dialog);
  field->setFocus();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return field->text();
}

// The pictures folder may be configured yet not exist, so it is checked before use; the home
// folder is the fallback.
QString firstSaveFolder() {
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
  return QDir::homePath();
}

std::optional<QString> QtDialogs::saveFile(const QString& fileName, const QString& filterName, const QString& pattern) {
  // A bare name (the colony label) is proposed in a folder the user chose or
  // would look in, never in the process's working folder.
  QString start = fileName;
  // An absolute name keeps its own folder. A bare one goes into the folder of the last accepted
  // save, or firstSaveFolder() before there is one.
  if (!QFileInfo(fileName).isAbsolute()) {
    const QDir folder(lastFolder_.isEmpty() ? firstSaveFolder() : lastFolder_);
    start = fileName.isEmpty() ? folder.absolutePath() : folder.absoluteFilePath(fileName);
  }
  // Qt takes the pattern from the parentheses: "Images" and "*.png" become "Images (*.png)".
  QFileDialog dialog(owner_, QString(), start, filterName + QStringLiteral(" (") + pattern + QLatin1Char(')'));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setDefaultSuffix(QString());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return QString();
  // Reached only after an accepted choice, so cancelling leaves the remembered folder as it was.
  lastFolder_ = QFileInfo(files.front()).absolutePath();
  return files.front();
}

}  // namespace vorblin
