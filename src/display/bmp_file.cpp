#include "display/bmp_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/pending_output.h"
#include "platform/error.h"

namespace vorblin {

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
static_assert(kFileHeaderSize + kInfoHeaderSize == kBmpHeaderBytes);
constexpr int kBitsPerPixel = 24;

void putU16(QByteArray& out, std::uint16_t v) {
  out.append(char(v & 0xFF));
  out.append(char(v >> 8));
}

void putU32(QByteArray& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.append(char((v >> shift) & 0xFF));
}

[[noreturn]] void writeFailed() { throw Error("Stream write error"); }

// The whole BMP file: headers, then each row as BmpRow stores it, the last
// image row first.
void writeBmp(QFileDevice& file, const QImage& source) {
  const QImage image = source.format() == QImage::Format_RGB32 ? source : source.convertToFormat(QImage::Format_RGB32);
  const int width = image.width();
  const int height = image.height();
  const QByteArray headers = BmpHeaders(width, height, image.dotsPerMeterX(), image.dotsPerMeterY());
  if (file.write(headers) != headers.size()) writeFailed();

  QByteArray row(BmpRowBytes(width), '\0');
  for (int y = height - 1; y >= 0; --y) {
    BmpRow(reinterpret_cast<const QRgb*>(image.constScanLine(y)), width, row.data());
    if (file.write(row) != row.size()) writeFailed();
  }
  if (!file.flush()) writeFailed();
}

[[noreturn]] void cannotCreate(const QString& fileName) {
  throw Error(QStringLiteral("Cannot create file %1").arg(fileName).toStdString());
}

// The file a name finally stands for, following symbolic links (a chain of
// at most 40, as the system allows); the name itself when it is no link.
QString followLinks(const QString& fileName) {
  QString path = fileName;
  for (int hops = 0; hops < 40; ++hops) {
    const QFileInfo info(path);
    if (!info.isSymLink()) return path;
    path = info.symLinkTarget();
  }
  return path;
}

}  // namespace

qsizetype BmpRowBytes(int width) { return (qsizetype(width) * 3 + 3) / 4 * 4; }

QByteArray BmpHeaders(int width, int height, int dotsPerMeterX, int dotsPerMeterY) {
  const qsizetype pixelBytes = BmpRowBytes(width) * height;
  QByteArray headers;
  headers.reserve(kBmpHeaderBytes);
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
  putU32(headers, std::uint32_t(qMax(0, dotsPerMeterX)));
  putU32(headers, std::uint32_t(qMax(0, dotsPerMeterY)));
  putU32(headers, 0);  // colours used: none, no palette
  putU32(headers, 0);  // important colours
  return headers;
}

void BmpRow(const QRgb* pixels, int width, char* out) {
  for (int x = 0; x < width; ++x) {
    *out++ = char(qBlue(pixels[x]));
    *out++ = char(qGreen(pixels[x]));
    *out++ = char(qRed(pixels[x]));
  }
}

void SaveBmp(const QImage& image, const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) cannotCreate(fileName);
  writeBmp(file, image);
  file.close();
  if (file.error() != QFileDevice::NoError) writeFailed();
}

void SaveBmpReplacing(const QImage& image, const QString& fileName) {
  const QString target = followLinks(fileName);
  const QByteArray targetBytes = QFile::encodeName(target);
  struct stat old {};
  const bool exists = ::stat(targetBytes.constData(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) cannotCreate(fileName);
  // A device or a pipe holds no picture to keep: written straight into.
  if (exists && !S_ISREG(old.st_mode)) {
    SaveBmp(image, fileName);
    return;
  }
  // A file the user may not write stays refused, as opening it would be.
  if (exists && ::access(targetBytes.constData(), W_OK) != 0) cannotCreate(fileName);

  // Written under a temporary name beside the file (which keeps the old
  // file's permissions and, where allowed, its owner), synced, and only then
  // put in the old file's place.
  std::optional<PendingOutput> temp;
  try {
    temp.emplace(target.toStdString());
  } catch (const WriteError&) {
    cannotCreate(fileName);
  }
  {
    QFile file;
    if (!file.open(temp->fd(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) writeFailed();
    writeBmp(file, image);
    file.close();
    if (file.error() != QFileDevice::NoError) writeFailed();
  }
  try {
    temp->commit();
  } catch (const WriteError&) {
    writeFailed();
  }
}

}  // namespace vorblin
