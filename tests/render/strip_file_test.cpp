// The strip written row by row: the same file as the whole picture saved at
// once, whether the expected number of rows was right, too low or too high.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "display/bmp_file.h"
#include "output/pending_output.h"
#include "render/strip_file.h"

namespace vorblin {
namespace {

constexpr int kWidth = 259;

QImage RandomPicture(int rows) {
  QImage image(kWidth, rows, QImage::Format_RGB32);
  std::mt19937 rng(static_cast<std::uint32_t>(rows));
  for (int y = 0; y < rows; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    // Runs of one colour, as a strip has, so that the PNG filters have work.
    for (int x = 0; x < kWidth; ++x) line[x] = x % 7 == 0 || x == 0 ? 0xff000000u | (rng() & 0xffffffu) : line[x - 1];
  }
  return image;
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

struct Case {
  PictureFormat format;
  int rows;
  std::int64_t expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.format == PictureFormat::Bmp ? "BMP" : "PNG") << ", " << c.rows << " rows, " << c.expected << " expected";
}

class StripFileTest : public ::testing::TestWithParam<Case> {};

TEST_P(StripFileTest, EqualsTheWholePictureSavedAtOnce) {
  const Case& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(c.format == PictureFormat::Bmp ? "s.bmp" : "s.png");
  const QImage picture = RandomPicture(c.rows);
  {
    // Something longer already in the file: what the writer leaves must be
    // exactly the picture.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string junk(3 * kBmpHeaderBytes + static_cast<std::size_t>(c.rows + 3) * 1000, 'x');
    WriteAll(fd, junk.data(), junk.size());
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    if (c.format == PictureFormat::Png) {
      ASSERT_EQ(::ftruncate(fd, 0), 0);
    }
    auto file = MakeStripFile(c.format, fd, path.toStdString(), kWidth, c.expected);
    for (int y = 0; y < c.rows; ++y) file->addRow(reinterpret_cast<const QRgb*>(picture.constScanLine(y)));
    file->finish();
    ::close(fd);
  }
  const QString reference = dir.filePath(c.format == PictureFormat::Bmp ? "r.bmp" : "r.png");
  if (c.format == PictureFormat::Bmp) {
    SaveBmp(picture, reference);
    EXPECT_EQ(ReadAll(path), ReadAll(reference));
  } else {
    QImageWriter writer(reference, "png");
    writer.setQuality(80);
    ASSERT_TRUE(writer.write(picture));
    // Byte for byte when Qt and this writer share libpng and zlib, as on
    // Debian; the pixels and the resolution everywhere.
    const QImage written(path);
    ASSERT_EQ(written.size(), picture.size());
    EXPECT_EQ(written.convertToFormat(QImage::Format_RGB32), picture);
    EXPECT_EQ(written.dotsPerMeterX(), picture.dotsPerMeterX());
    EXPECT_EQ(written.dotsPerMeterY(), picture.dotsPerMeterY());
  }
}

// 600 rows fill several of the writer's 256-row chunks and leave a part.
INSTANTIATE_TEST_SUITE_P(Expectations, StripFileTest,
                         ::testing::Values(Case{PictureFormat::Bmp, 600, 600}, Case{PictureFormat::Bmp, 600, 0},
                                           Case{PictureFormat::Bmp, 600, 1}, Case{PictureFormat::Bmp, 600, 256},
                                           Case{PictureFormat::Bmp, 600, 599}, Case{PictureFormat::Bmp, 600, 601},
                                           Case{PictureFormat::Bmp, 600, 5000}, Case{PictureFormat::Bmp, 1, 1},
                                           Case{PictureFormat::Bmp, 1, 0}, Case{PictureFormat::Bmp, 2, 7},
                                           Case{PictureFormat::Png, 600, 600}, Case{PictureFormat::Png, 600, 0},
                                           Case{PictureFormat::Png, 1, 1}, Case{PictureFormat::Png, 257, 3}));

TEST(StripFileErrors, AFullDiskIsAWriteErrorNamingTheFile) {
  for (const PictureFormat format : {PictureFormat::Bmp, PictureFormat::Png}) {
    const int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const QImage picture = RandomPicture(300);
    auto file = MakeStripFile(format, fd, "/dev/full", kWidth, 300);
    try {
      for (int y = 0; y < picture.height(); ++y) file->addRow(reinterpret_cast<const QRgb*>(picture.constScanLine(y)));
      file->finish();
      ADD_FAILURE() << "no error";
    } catch (const WriteError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot write /dev/full: No space left on device"), std::string::npos)
          << e.what();
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace vorblin
