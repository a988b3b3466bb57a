#pragma once
// The program's modal boxes and dialogs, built on Qt widgets. Every one is
// shown with exec(): its nested event loop goes on dispatching timer events
// and device notices while it is open, and the window behind it takes no
// input meanwhile.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <utility>

#include "platform/dialogs.h"

namespace vorblin {

class QtDialogs : public Dialogs {
 public:
  // `errorCaption` is the caption of the error box (the application's
  // title); `owner` (may be null or set later) is the window the boxes are
  // modal to.
  explicit QtDialogs(QString errorCaption, QWidget* owner = nullptr)
      : errorCaption_(std::move(errorCaption)), owner_(owner) {}
  void setOwner(QWidget* owner) { owner_ = owner; }

  void messageBox(const QString& caption, const QString& text) override;
  void errorBox(const QString& text) override;
  std::optional<QString> inputBox(const QString& caption, const QString& prompt, const QString& defaultText) override;
  // The dialog opens in the folder of `fileName` when that is a full path;
  // otherwise in the folder of the last confirmed choice, and before any
  // choice in the user's Pictures folder (the home folder when there is
  // none), proposing `fileName` there.
  std::optional<QString> saveFile(const QString& fileName, const QString& filterName, const QString& pattern) override;

 private:
  QString errorCaption_;
  QPointer<QWidget> owner_;
  QString lastFolder_;  // folder of the last path the save dialog returned
};

// The folder the save dialog starts in before any choice: the user's
// Pictures folder when it exists, else the home folder.
QString firstSaveFolder();

// Moves a top-level window so that it is centred on the screen it is on (the
// primary screen when it has none yet).
void centreOnScreen(QWidget& window);

}  // namespace vorblin
