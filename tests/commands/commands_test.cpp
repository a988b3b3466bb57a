/*
 * Runs the pause, colony label and bitmap export commands without a window. RecordedDialogs stands
 * for the user: it gives out queued answers in order and records what each dialog was asked. The
 * export tests hand dialogFileName from one call to the next, so what a dialog proposes depends on
 * the calls before it. Saved files are read back from a temporary folder and compared with the
 * picture.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "analysis/extended.h"
#include "qt_print.h"
#include "support/bmp_check.h"
#include "support/export_names.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::readBmp24;
using test_support::RecordedDialogs;
using test_support::testPicture;

// The caption names what the next press will do, not the present state: while running (paused
// false) it reads "&Stop". TogglePause flips the caller's flag and returns the caption for the new
// state, so button and menu agree as long as both pass the same flag.
TEST(PauseCommand, ButtonAndMenuShareOneStateAndOneCaption) {
  bool paused = false;
  EXPECT_EQ(PauseCaption(paused), "&Stop");
  EXPECT_EQ(TogglePause(paused), "&Start");  // stop with the button
  EXPECT_TRUE(paused);
  EXPECT_EQ(PauseCaption(paused), "&Start");
  EXPECT_EQ(TogglePause(paused), "&Stop");  // resume with the menu item
  EXPECT_FALSE(paused);
}

TEST(ColonyLabelCommand, OkGivesTheTextCancelGivesOne) {
  // An empty QString and nullopt are different answers: the first is a confirmed empty field and
  // stays empty, the second is a cancel and yields "1".
  struct Case {
    std::optional<QString> answer;
    QString label;
  };
  const Case cases[] = {
      {QStringLiteral("7"), QStringLiteral("7")},
      {QStringLiteral("úl 12 – jaro"), QStringLiteral("úl 12 – jaro")},
      {QString(), QString()},  // confirmed with an empty field
      {std::nullopt, QStringLiteral("1")},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that exactly one prompt is recorded and prompts[0] belongs to this
    // answer.
    RecordedDialogs dialogs;
    dialogs.inputAnswers.push_back(c.answer);
    EXPECT_EQ(AskColonyLabel(dialogs), c.label);
    ASSERT_EQ(dialogs.prompts.size(), 1u);
    EXPECT_EQ(dialogs.prompts[0].caption, QStringLiteral("Zadej číslo včelstva"));
    EXPECT_EQ(dialogs.prompts[0].prompt, QStringLiteral("Zadejte číslo včelstva nebo jiné údaje:"));
    EXPECT_EQ(dialogs.prompts[0].defaultText, QStringLiteral("1"));
  }
}

// An export run against a temporary folder; `picture` stands for the live
// spectrogram image.
class ExportTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  RecordedDialogs dialogs;
  // Carried across exports: the button sets it to the label before its dialog opens, the menu
  // proposes it as it stands, and a confirmed dialog puts the chosen path in it.
  QString dialogFileName;
  QImage picture = testPicture(259, 229);

  QString path(const QString& name) const { return dir.filePath(name); }
  // The names in the folder (or a subfolder), in code-point order.
  QStringList filesIn(const QString& sub = QString()) const {
    QStringList names =
        QDir(dir.filePath(sub)).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    // entryList was asked for no order, so sorting here makes the comparison with fixed lists
    // repeatable.
    names.sort();
    return names;
  }
};

TEST_F(ExportTest, FileNameGetsBmpOnlyWhenBmpOccursNowhereInIt) {
  // Made before the loop because an export does not create missing folders. Its name also puts
  // ".bmp" into the folder part of a path.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("x.bmp")));
  for (const test_support::ExportName& c : test_support::exportNames()) {
    const QString chosen = path(QString::fromUtf8(c.chosen));
    const QString written = path(QString::fromUtf8(c.written));
    EXPECT_EQ(ExportFileName(chosen), written) << c.chosen;

    dialogs.saveAnswers.push_back(chosen);
    EXPECT_TRUE(ExportFromMenu(dialogs, dialogFileName, picture));
    // The suffix goes only into the name of the written file; the remembered path stays without
    // it.
    EXPECT_EQ(dialogFileName, chosen) << "the dialog keeps the path it returned";
    EXPECT_EQ(readBmp24(written, 259, 229), picture) << c.written;
  }
  EXPECT_EQ(filesIn(), test_support::exportNamesFolder());
  EXPECT_EQ(filesIn(QStringLiteral("x.bmp")), test_support::exportNamesSubfolder());
}

TEST_F(ExportTest, ButtonProposesTheLabelMenuProposesTheLastPath) {
  // The answers serve the first three calls: 7 is saved, the cancel leaves the label 12 behind,
  // the menu then proposes 12 and gets b. The fourth call proposes the full path of b.
  dialogs.saveAnswers = {path(QStringLiteral("7")), std::nullopt, path(QStringLiteral("b"))};
  EXPECT_TRUE(ExportFromButton(dialogs, dialogFileName, QStringLiteral("7"), picture));
  EXPECT_FALSE(ExportFromButton(dialogs, dialogFileName, QStringLiteral("12"), picture));
  EXPECT_EQ(dialogFileName, QStringLiteral("12")) << "a cancelled button export keeps the label";
  EXPECT_TRUE(ExportFromMenu(dialogs, dialogFileName, picture));
  EXPECT_FALSE(ExportFromMenu(dialogs, dialogFileName, picture));  // queue empty: cancel

  ASSERT_EQ(dialogs.saves.size(), 4u);
  const QString proposed[] = {QStringLiteral("7"), QStringLiteral("12"), QStringLiteral("12"),
                              path(QStringLiteral("b"))};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(dialogs.saves[i].fileName, proposed[i]) << i;
    EXPECT_EQ(dialogs.saves[i].filterName, QStringLiteral("Bitmap file"));
    EXPECT_EQ(dialogs.saves[i].pattern, QStringLiteral("*.bmp"));
  }
  EXPECT_EQ(filesIn(), (QStringList{"7.bmp", "b.bmp"}));
}

TEST_F(ExportTest, CancelOrEmptyNameWritesNothingAndReplacesNothing) {
  const QString existing = path(QStringLiteral("7.bmp"));
  {
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
  }
  dialogs.saveAnswers = {std::nullopt, QString()};
  // The existing path is passed as the label, so both dialogs propose it. A refusal that fell back
  // on the proposed name would overwrite "keep".
  EXPECT_FALSE(ExportFromButton(dialogs, dialogFileName, existing, picture));
  EXPECT_FALSE(ExportFromMenu(dialogs, dialogFileName, picture));
  EXPECT_EQ(dialogs.saves.size(), 2u);
  EXPECT_EQ(filesIn(), QStringList{"7.bmp"});
  QFile f(existing);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("keep"));
}

TEST_F(ExportTest, ReplacesAnExistingFileWithoutAsking) {
  const QString existing = path(QStringLiteral("7.bmp"));
  dialogs.saveAnswers = {existing, existing};
  // The mirrored picture gives a file of the same size, so only the pixels can show that the
  // second save replaced the first.
  ASSERT_TRUE(ExportFromMenu(dialogs, dialogFileName, picture.mirrored(true, false)));
  EXPECT_TRUE(ExportFromMenu(dialogs, dialogFileName, picture));
  EXPECT_EQ(readBmp24(existing, 259, 229), picture);
  EXPECT_TRUE(dialogs.messageBoxes.empty());
}

TEST_F(ExportTest, SavesTheImageAsItIsWhenTheDialogCloses) {
  // Ticks go on painting while the dialog is open.
  dialogs.whileOpen = [this] { picture.setPixel(10, 20, qRgb(1, 2, 3)); };
  dialogs.saveAnswers = {path(QStringLiteral("live"))};
  ASSERT_TRUE(ExportFromMenu(dialogs, dialogFileName, picture));
  const QImage saved = readBmp24(path(QStringLiteral("live.bmp")), 259, 229);
  EXPECT_EQ(saved.pixel(10, 20), qRgb(1, 2, 3));
  EXPECT_EQ(saved, picture);
}

TEST_F(ExportTest, UncreatableFileThrowsWithTheAppendedNameAndKeepsTheDialogPath) {
  const QString chosen = path(QStringLiteral("missing/7"));
  dialogs.saveAnswers = {chosen};
  try {
    ExportFromButton(dialogs, dialogFileName, QStringLiteral("7"), picture);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(QString::fromStdString(e.what()), QStringLiteral("Cannot create file ") + chosen + ".bmp");
  }
  // The path is remembered before the file is written, so it survives the exception, again without
  // the ".bmp" that the message shows.
  EXPECT_EQ(dialogFileName, chosen);
  EXPECT_TRUE(filesIn().isEmpty());
}

}  // namespace
}  // namespace vorblin
