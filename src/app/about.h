#pragma once
// The About window: a small fixed tool window naming the program, shown
// modally from the main window. One instance lives for the whole run; it is
// hidden when closed and shown again as it was.

#include <QDialog>

class QLabel;
class QPushButton;

namespace vorblin {

class TfrmAbout : public QDialog {
 public:
  explicit TfrmAbout(QWidget* parent = nullptr);

  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QPushButton* Button1;

  // "&Ok": closes the window.
  void Button1Click();

 protected:
  // Centred on the desktop each time it is shown.
  void showEvent(QShowEvent* event) override;
};

}  // namespace vorblin
