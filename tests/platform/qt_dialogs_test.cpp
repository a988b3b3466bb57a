// The Qt boxes: each is modal (exec), so the test inspects and answers it
// from a timer event that the box's own event loop dispatches.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

#include "platform/qt_dialogs.h"

namespace vorblin {
namespace {

// Runs `inspect` on the modal widget once it is open.
void whenOpen(std::function<void(QWidget*)> inspect) {
  // The zero timer fires only when an event loop runs, so this must be called before the call that
  // opens the box and blocks. The lambda holds its own copy of `inspect`, since this function has
  // returned by then. `inspect` has to close the box, or that call would not return.
  QTimer::singleShot(0, [inspect] {
    QWidget* w = QApplication::activeModalWidget();
    ASSERT_NE(w, nullptr);
    inspect(w);
  });
}

TEST(QtDialogs, ErrorBoxHasTheApplicationTitleAStopIconAndOneOk) {
  QtDialogs dialogs(QStringLiteral("Tesmarok"));
  // Set inside the callback, so the test fails if the checks there were never reached.
  bool seen = false;
  whenOpen([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Tesmarok");
    EXPECT_EQ(box->text(), "Floating point division by zero.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    // standardButtons() leaves out custom buttons, so the total is checked as well.
    EXPECT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    seen = true;
    box->button(QMessageBox::Ok)->click();
  });
  dialogs.errorBox("Floating point division by zero.");
  EXPECT_TRUE(seen);
}

TEST(QtDialogs, MessageBoxHasTheCaptionAndOneOk) {
  QtDialogs dialogs(QStringLiteral("Tesmarok"));
  bool seen = false;
  whenOpen([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    // The caption passed in is shown here, not the application title given to the constructor.
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    seen = true;
    box->accept();
  });
  dialogs.messageBox("Error", QString::fromUtf8("Nemohu vytvořit PlayHandle!"));
  EXPECT_TRUE(seen);
}

TEST(QtDialogs, InputBoxOffersTheDefaultSelectedAndAnswersOkOrCancel) {
  QtDialogs dialogs(QStringLiteral("Tesmarok"));
  whenOpen([](QWidget* w) {
    // The field is found by its object name, which the dialog must keep.
    auto* field = w->findChild<QLineEdit*>("field");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Zadej číslo včelstva"));
    EXPECT_EQ(field->maxLength(), 255);
    EXPECT_EQ(field->text(), "1");
    // With the whole default selected, typing replaces it.
    EXPECT_EQ(field->selectedText(), "1");
    QStringList captions;
    QPushButton* ok = nullptr;
    for (auto* b : w->findChildren<QPushButton*>()) {
      captions << b->text();
      if (b->text() == "OK") ok = b;
    }
    // Sorted, so the check does not depend on the order in which the buttons were created.
    captions.sort();
    EXPECT_EQ(captions, (QStringList{"Cancel", "OK"}));
    ASSERT_NE(ok, nullptr);
    // The default button is the one that Enter presses in a dialog.
    EXPECT_TRUE(ok->isDefault());
    field->setText("17");
    ok->click();
  });
  EXPECT_EQ(dialogs.inputBox(QString::fromUtf8("Zadej číslo včelstva"), "prompt", "1"), std::optional<QString>("17"));

  // The field is emptied before the cancel too, so only the way the box is closed tells this case
  // from the confirmed empty one below.
  whenOpen([](QWidget* w) {
    w->findChild<QLineEdit*>("field")->setText("");
    static_cast<QDialog*>(w)->reject();
  });
  EXPECT_EQ(dialogs.inputBox("c", "p", "1"), std::nullopt);

  // Confirmed empty: an empty text, not a cancel.
  whenOpen([](QWidget* w) {
    w->findChild<QLineEdit*>("field")->setText("");
    static_cast<QDialog*>(w)->accept();
  });
  EXPECT_EQ(dialogs.inputBox("c", "p", "1"), std::optional<QString>(""));
}

TEST(QtDialogs, SaveDialogReplacesWithoutQuestionAndAddsNoSuffix) {
  QtDialogs dialogs(QStringLiteral("Tesmarok"));
  const QString dir = QDir::tempPath();
  whenOpen([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog->defaultSuffix(), "");
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Bitmap file (*.bmp)"});
    // A known folder makes the full path predictable: "7" must come back as dir + "/7", whereas a
    // default suffix of "bmp" would make it "/7.bmp".
    dialog->setDirectory(dir);
    dialog->selectFile("7");
    // QFileDialog declares accept() protected; through the QDialog base it is public and still
    // reaches the override.
    static_cast<QDialog*>(dialog)->accept();
  });
  EXPECT_EQ(dialogs.saveFile("7", "Bitmap file", "*.bmp"), std::optional<QString>(dir + "/7"));

  // Cancelling must give no value, even though the name "7" was proposed.
  whenOpen([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
  EXPECT_EQ(dialogs.saveFile("7", "Bitmap file", "*.bmp"), std::nullopt);
}

}  // namespace
}  // namespace vorblin
