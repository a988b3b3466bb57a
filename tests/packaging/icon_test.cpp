// The committed icons must be what the icon code draws, in 24-bit colour, and
// the window's resource file must reach the sizes the window uses.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QString>
#include <string>

#include "icon.h"

namespace {

QImage committed(int size) {
  return QImage(QDir(QStringLiteral(VORBLIN_ICON_DIR)).filePath(vorblin::icon::fileName(size)));
}

// Index of the first pixel that differs, or -1.
long long firstDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col)
      if (x.pixel(col, row) != y.pixel(col, row)) return static_cast<long long>(row) * x.width() + col;
  return -1;
}

class CommittedIcon : public ::testing::TestWithParam<int> {};

TEST_P(CommittedIcon, IsOpaqueAndMatchesTheGenerator) {
  const int size = GetParam();
  const QImage file = committed(size);
  ASSERT_FALSE(file.isNull()) << "missing " << vorblin::icon::fileName(size).toStdString();
  EXPECT_EQ(file.size(), QSize(size, size));
  // Qt reads an 8-bit-per-channel RGB PNG as RGB32; one with alpha, a palette
  // or grey levels comes back in another format.
  EXPECT_EQ(file.format(), QImage::Format_RGB32) << "the icon must be 24-bit colour without alpha";

  const QImage drawn = vorblin::icon::render(size);
  ASSERT_EQ(drawn.size(), file.size());
  EXPECT_EQ(firstDifference(drawn, file), -1)
      << "packaging/icons is out of date; run: cmake --build <build> --target vorblin-icons";
}

INSTANTIATE_TEST_SUITE_P(Sizes, CommittedIcon, ::testing::ValuesIn(vorblin::icon::kSizes),
                         [](const auto& info) { return std::to_string(info.param) + "px"; });

// The window loads ":/icons/vorblin-<n>.png" from icons.qrc, which this test
// program is built with.
TEST(IconResource, HoldsTheWindowSizesAsCommitted) {
  for (int size : {16, 32, 64}) {
    const QString path = QStringLiteral(":/icons/") + vorblin::icon::fileName(size);
    const QImage resource(path);
    ASSERT_FALSE(resource.isNull()) << path.toStdString();
    EXPECT_EQ(resource.size(), QSize(size, size)) << path.toStdString();
    EXPECT_EQ(firstDifference(resource, committed(size)), -1) << path.toStdString();
  }
}

}  // namespace
