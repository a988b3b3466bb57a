/*
 * Encodes an image as an uncompressed BMP and writes it to disk. SaveBmp settles the pixel layout,
 * builds all 54 header bytes in memory with the put helpers, and opens the file only afterwards.
 * The rows then go out one at a time through a single reused buffer. The sizes in the headers are
 * computed before any pixel is written, so they must agree with what the row loop later emits.
 */
#include "commands/bmp_file.h"

#include <QFile>
#include <cstdint>

#include "platform/extended.h"

namespace vorblin {

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kBitsPerPixel = 24;

// Low byte first, as BMP requires, by shifting rather than copying memory, so the host's byte
// order has no influence.
void putU16(QByteArray& out, std::uint16_t v) {
  out.append(char(v & 0xFF));
  out.append(char(v >> 8));
}

void putU32(QByteArray& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.append(char((v >> shift) & 0xFF));
}

[[noreturn]] void writeFailed() { throw Error("Stream write error"); }

}  // namespace

void SaveBmp(const QImage& source, const QString& fileName) {
  const QImage image = source.format() == QImage::Format_RGB32
                           ? source
                           : source.convertToFormat(QImage::Format_RGB32);
  const int width = image.width();
  const int height = image.height();
  // Rounds up to a multiple of 4: width 5 needs 15 bytes, (15 + 3) / 4 * 4 = 16. Widening before
  // the multiplication keeps it out of int range limits.
  const qsizetype rowBytes = (qsizetype(width) * 3 + 3) / 4 * 4;
  const qsizetype pixelBytes = rowBytes * height;

  QByteArray headers;
  headers.reserve(kFileHeaderSize + kInfoHeaderSize);
  // BITMAPFILEHEADER
  headers.append("BM", 2);
  putU32(headers, std::uint32_t(kFileHeaderSize + kInfoHeaderSize + pixelBytes));
  putU16(headers, 0);
  putU16(headers, 0);
  putU32(headers, kFileHeaderSize + kInfoHeaderSize);  // offset of the pixels
  // BITMAPINFOHEADER; a positive height means the rows are stored bottom-up.
  putU32(headers, kInfoHeaderSize);
  putU32(headers, std::uint32_t(width));
  putU32(headers, std::uint32_t(height));
  putU16(headers, 1);  // planes
  putU16(headers, kBitsPerPixel);
  putU32(headers, 0);  // BI_RGB, no compression
  putU32(headers, std::uint32_t(pixelBytes));
  // A negative density would wrap to a huge unsigned number, so it is stored as 0.
  putU32(headers, std::uint32_t(qMax(0, image.dotsPerMeterX())));
  putU32(headers, std::uint32_t(qMax(0, image.dotsPerMeterY())));
  putU32(headers, 0);  // colours used: none, no palette
  putU32(headers, 0);  // important colours

  QFile file(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw Error(QStringLiteral("Cannot create file %1").arg(fileName).toStdString());

  if (file.write(headers) != headers.size()) writeFailed();

  // Each row as blue, green, red triples, zero-padded; the last image row first.
  QByteArray row(rowBytes, '\0');
  for (int y = height - 1; y >= 0; --y) {
    // Format_RGB32 holds one 32-bit QRgb per pixel, which is what makes this cast valid; the
    // conversion at the top guarantees it.
    const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // The loop below fills only width * 3 bytes, so the padding keeps the zeros the buffer was
    // created with.
    char* out = row.data();
    for (int x = 0; x < width; ++x) {
      *out++ = char(qBlue(pixels[x]));
      *out++ = char(qGreen(pixels[x]));
      *out++ = char(qRed(pixels[x]));
    }
    if (file.write(row) != row.size()) writeFailed();
  }

  // QFile buffers writes, so a full disk may show up only here.
  if (!file.flush()) writeFailed();
  file.close();
  // close() returns nothing; its failure can be seen only through error().
  if (file.error() != QFileDevice::NoError) writeFailed();
}

}  // namespace vorblin
