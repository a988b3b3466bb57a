#pragma once
// Helpers for the BMP tests: a test picture, and a reader that checks a BMP
// file's headers byte by byte and returns its pixels.

#include <gtest/gtest.h>
#include <QFile>
#include <QImage>
#include <QString>
#include <cstdint>

namespace vorblin::test_support {

// A picture whose every pixel differs from its neighbours in all three
// channels, so swapped channels, flipped rows or shifted columns show.
inline QImage testPicture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb((x * 7 + y * 3) & 0xFF, (x * 13 + y * 29 + 5) & 0xFF, (y * 11 + x) & 0xFF));
  return image;
}

inline std::uint32_t le32(const QByteArray& b, int at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(b[at + i]);
  return v;
}
inline std::uint16_t le16(const QByteArray& b, int at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

// Checks the file at `path` as an uncompressed 24-bit bottom-up BMP of
// width x height with zero row padding, and returns its pixels read straight
// from the bytes (top row first); a null image when a check failed.
inline QImage readBmp24(const QString& path, int width, int height) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "cannot open " << path.toStdString();
    return {};
  }
  const QByteArray b = file.readAll();
  const int rowBytes = (width * 3 + 3) / 4 * 4;
  const int expectedSize = 54 + rowBytes * height;
  if (b.size() != expectedSize) {
    ADD_FAILURE() << "file size " << b.size() << ", expected " << expectedSize;
    return {};
  }
  EXPECT_EQ(b.left(2), QByteArray("BM"));
  EXPECT_EQ(le32(b, 2), std::uint32_t(expectedSize));  // file size
  EXPECT_EQ(le32(b, 10), 54u);                         // pixel offset
  EXPECT_EQ(le32(b, 14), 40u);                         // BITMAPINFOHEADER
  EXPECT_EQ(std::int32_t(le32(b, 18)), width);
  EXPECT_EQ(std::int32_t(le32(b, 22)), height);  // positive: bottom-up
  EXPECT_EQ(le16(b, 26), 1);                     // planes
  EXPECT_EQ(le16(b, 28), 24);                    // bits per pixel
  EXPECT_EQ(le32(b, 30), 0u);                    // BI_RGB
  EXPECT_EQ(le32(b, 46), 0u);                    // no palette
  QImage out(width, height, QImage::Format_RGB32);
  for (int row = 0; row < height; ++row) {
    const int at = 54 + row * rowBytes;
    for (int x = 0; x < width; ++x) {
      const int p = at + x * 3;
      out.setPixel(x, height - 1 - row, qRgb(std::uint8_t(b[p + 2]), std::uint8_t(b[p + 1]), std::uint8_t(b[p])));
    }
    for (int pad = width * 3; pad < rowBytes; ++pad) EXPECT_EQ(b[at + pad], '\0') << "padding of stored row " << row;
  }
  return out;
}

}  // namespace vorblin::test_support
