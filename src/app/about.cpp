/*
 * Lays out a small dialog at fixed pixel positions and lets its contents decide its size. The
 * constructor makes the labels and the button, then fixes the window to the extent they reach, so
 * each control needs its final text, font and size before that step. Closing only hides the
 * window, and each showing places it anew.
 */
#include "app/about.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include "app/ui_font.h"

#include "vorblin_version.h"

namespace vorblin {

namespace {

QLabel* makeLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(left, top);
  label->adjustSize();  // labels size themselves to their text
  return label;
}

}  // namespace

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmAbout"));
  setWindowTitle(QStringLiteral("About"));
  // A tool window: narrow caption with a close button only, no task-bar entry.
  setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  // Set before the labels exist: as children they inherit this font, and makeLabel measures them
  // with it.
  setFont(uiFont(kFormFontPixels));

  Label1 = makeLabel(this, "Label1", 16, 0, QStringLiteral("Vorblin"));
  Label1->setFont(uiFont(23, true));
  // makeLabel measured the text in the form font, so the new font needs a second measurement.
  Label1->adjustSize();
  Label2 = makeLabel(this, "Label2", 0, 40, QStringLiteral("Created by:"));
  Label3 = makeLabel(this, "Label3", 0, 56, QStringLiteral("Contact:"));
  Label4 = makeLabel(this, "Label4", 64, 80,
                     QStringLiteral("Version %1, GPL-3.0-or-later").arg(QStringLiteral(VORBLIN_VERSION)));
  Label5 = makeLabel(this, "Label5", 64, 40, QStringLiteral("the Vorblin developers"));
  Label6 = makeLabel(this, "Label6", 64, 56, QStringLiteral("vorblin@users.noreply.invalid"));

  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(56, 96, 57, 25);
  Button1->setDefault(true);
  Button1->setFocus();
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

  // Auto size: the client area takes the extent of the controls.
  int right = 0, bottom = 0;
  for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3),
                     static_cast<QWidget*>(Label4), static_cast<QWidget*>(Label5), static_cast<QWidget*>(Label6),
                     static_cast<QWidget*>(Button1)}) {
    // QRect::right() is left + width - 1, hence the + 1: Button1, 57 wide at 56, reaches 112 + 1 =
    // 113.
    right = std::max(right, w->geometry().right() + 1);
    bottom = std::max(bottom, w->geometry().bottom() + 1);
  }
  setFixedSize(right, bottom);
}

void TfrmAbout::Button1Click() { close(); }

void TfrmAbout::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  // Both frameGeometry() and move() count the caption and borders, so the whole window is centred,
  // not its client area.
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

}  // namespace vorblin
