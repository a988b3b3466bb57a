#include "display/bmp_file.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>

#include "analysis/extended.h"
#include "support/bmp_check.h"

namespace vorblin {
namespace {

using test_support::readBmp24;
using test_support::testPicture;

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
  if (!QFileInfo::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  try {
    SaveBmp(testPicture(259, 229), QStringLiteral("/dev/full"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

// Saving by replacing: the picture goes to a temporary beside the target and
// takes the target's place only once it is complete.
class SaveBmpReplacingTest : public SaveBmpTest {
 protected:
  QStringList files() const {
    return QDir(dir.path())
        .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  }
  static QByteArray contents(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
  }
  static void write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  static QString errorOf(const std::function<void()>& save) {
    try {
      save();
    } catch (const Error& e) {
      return QString::fromStdString(e.what());
    }
    return QString();
  }
};

// The disk fills up part way through the picture (a file size limit stands in
// for the full disk): the old file stays byte for byte, a new name stays
// absent, no temporary is left, and the message is the usual one.
TEST_F(SaveBmpReplacingTest, AWriteThatFailsLeavesTheOldFileAndNoTemporary) {
  const QByteArray old = "the picture of colony 7 from last week";
  write(path("colony7.bmp"), old);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
  auto saveLimited = [&](const QString& file) {
    return errorOf([&] {
      struct rlimit small = saved;
      small.rlim_cur = 100000;  // the picture is 178 000 bytes
      setrlimit(RLIMIT_FSIZE, &small);
      try {
        SaveBmpReplacing(testPicture(259, 229), file);
      } catch (...) {
        setrlimit(RLIMIT_FSIZE, &saved);
        throw;
      }
      setrlimit(RLIMIT_FSIZE, &saved);
    });
  };
  EXPECT_EQ(saveLimited(path("colony7.bmp")), "Stream write error");
  EXPECT_EQ(saveLimited(path("colony8.bmp")), "Stream write error");
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(contents(path("colony7.bmp")), old);
  EXPECT_EQ(files(), QStringList{"colony7.bmp"});

  // With room on the disk the same save replaces it completely.
  const QImage picture = testPicture(259, 229);
  SaveBmpReplacing(picture, path("colony7.bmp"));
  EXPECT_EQ(readBmp24(path("colony7.bmp"), 259, 229), picture);
  EXPECT_EQ(files(), QStringList{"colony7.bmp"});
}

TEST_F(SaveBmpReplacingTest, NamesThatCannotBeCreatedAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("d.bmp")));
  for (const char* name : {"missing/7.bmp", "d.bmp"}) {
    SCOPED_TRACE(name);
    const QString file = path(QString::fromLatin1(name));
    EXPECT_EQ(errorOf([&] { SaveBmpReplacing(testPicture(4, 4), file); }),
              QStringLiteral("Cannot create file ") + file);
  }
  EXPECT_EQ(files(), QStringList{"d.bmp"});
  EXPECT_TRUE(QDir(path("d.bmp")).isEmpty());
}

// What the replacement keeps of the file it replaces: its permissions, and a
// symbolic link to it stays a link. A new file gets the usual permissions.
TEST_F(SaveBmpReplacingTest, TheReplacementKeepsPermissionsAndLinks) {
  const QImage picture = testPicture(7, 5);
  write(path("private.bmp"), "old");
  ASSERT_EQ(::chmod(QFile::encodeName(path("private.bmp")).constData(), 0640), 0);
  SaveBmpReplacing(picture, path("private.bmp"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path("private.bmp")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readBmp24(path("private.bmp"), 7, 5), picture);

  // A new file: as any file the user creates (0666 less the umask).
  write(path("usual"), "");
  SaveBmpReplacing(picture, path("new.bmp"));
  struct stat usual {
  }, made{};
  ASSERT_EQ(::stat(QFile::encodeName(path("usual")).constData(), &usual), 0);
  ASSERT_EQ(::stat(QFile::encodeName(path("new.bmp")).constData(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, usual.st_mode & 07777);

  // Through a link: the file it points to is replaced, the link stays.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("store")));
  write(path("store/real.bmp"), "old");
  ASSERT_TRUE(QFile::link(QStringLiteral("store/real.bmp"), path("link.bmp")));
  SaveBmpReplacing(picture, path("link.bmp"));
  EXPECT_TRUE(QFileInfo(path("link.bmp")).isSymLink());
  EXPECT_EQ(readBmp24(path("store/real.bmp"), 7, 5), picture);
  EXPECT_EQ(QDir(path("store")).entryList(QDir::Files | QDir::Hidden), QStringList{"real.bmp"});
  EXPECT_EQ(files(), (QStringList{"link.bmp", "new.bmp", "private.bmp", "store", "usual"}));
}

// A device has no earlier picture to keep: it is written straight into, and
// a full one reports the usual message.
TEST_F(SaveBmpReplacingTest, ADeviceIsWrittenStraightInto) {
  if (!QFileInfo::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(errorOf([] { SaveBmpReplacing(testPicture(259, 229), QStringLiteral("/dev/full")); }),
            "Stream write error");
  EXPECT_TRUE(QFileInfo(QStringLiteral("/dev/full")).exists());
  EXPECT_FALSE(QFileInfo(QStringLiteral("/dev/full")).isFile());
}

}  // namespace
}  // namespace vorblin
