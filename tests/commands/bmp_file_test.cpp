/*
 * Checks SaveBmp against real files. Pictures from testPicture are saved, read back with readBmp24
 * and compared pixel by pixel, and targets that cannot take a picture must raise Error with the
 * exact message. A target that cannot be opened gives the create message with its path; one that
 * opens but takes no data gives the write message.
 */
#include "commands/bmp_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "bmp_check.h"
#include "platform/extended.h"

namespace vorblin {
namespace {

using testing::readBmp24;
using testing::testPicture;

class SaveBmpTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(SaveBmpTest, WritesEveryPixelExactlyAt24BitsBottomUp) {
  // 259 columns need 3 padding bytes per row; the other widths cover 0..3.
  const QSize sizes[] = {{259, 229}, {1, 1}, {2, 3}, {3, 2}, {4, 1}};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(::testing::PrintToString(size.width()) + "x" + ::testing::PrintToString(size.height()));
    const QImage picture = testPicture(size.width(), size.height());
    // One name serves all sizes, so the 1x1 picture is saved over the 259x229 one and would keep
    // its tail if the file were not cut.
    const QString file = path(QStringLiteral("p.bmp"));
    SaveBmp(picture, file);

    EXPECT_EQ(readBmp24(file, size.width(), size.height()), picture);
    // A standard reader sees the same picture.
    QImage viaQt(file, "BMP");
    ASSERT_FALSE(viaQt.isNull());
    EXPECT_EQ(viaQt.convertToFormat(QImage::Format_RGB32), picture);
  }
}

TEST_F(SaveBmpTest, ReplacesAnExistingLargerFileCompletely) {
  const QString file = path(QStringLiteral("old.bmp"));
  {
    // The block closes the file, and so writes out its 1048576 bytes, before SaveBmp opens it. The
    // picture needs less than a fifth of that.
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(1 << 20, 'x'));
  }
  const QImage picture = testPicture(259, 229);
  SaveBmp(picture, file);
  EXPECT_EQ(readBmp24(file, 259, 229), picture);  // also checks the size
}

TEST_F(SaveBmpTest, MissingFolderIsCannotCreateFileWithTheNameAsPassed) {
  const QString file = path(QStringLiteral("missing/7.bmp"));
  try {
    SaveBmp(testPicture(4, 4), file);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(QString::fromStdString(e.what()), QStringLiteral("Cannot create file ") + file);
  }
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
}

TEST_F(SaveBmpTest, NameOfADirectoryIsCannotCreateFile) {
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("d.bmp")));
  const QString file = path(QStringLiteral("d.bmp"));
  try {
    SaveBmp(testPicture(4, 4), file);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(QString::fromStdString(e.what()), QStringLiteral("Cannot create file ") + file);
  }
}

TEST_F(SaveBmpTest, FullDeviceIsStreamWriteError) {
  // /dev/full can be opened but its writes fail for lack of space, so the error arises after the
  // create step.
  if (!QFileInfo::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  try {
    SaveBmp(testPicture(259, 229), QStringLiteral("/dev/full"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

}  // namespace
}  // namespace vorblin
