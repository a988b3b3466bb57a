#include "summary/bmp_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const QImage image = source.format() == QImage::Format_RGB32
                           ? source
                           : source.convertToFormat(QImage::Format_RGB32);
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

// Removes the temporary unless it has been renamed into place.
class Temporary {
 public:
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.isEmpty()) ::unlink(path_.constData());
  }
  // A new file next to `target`, hidden, with a random suffix; created with
  // the usual permissions (0666 less the umask). False when the folder
  // refuses it.
  bool create(const QString& target) {
    const QFileInfo info(target);
    const QByteArray stem =
        QFile::encodeName(info.absoluteDir().filePath(QStringLiteral(".") + info.fileName()));
    for (int attempt = 0; attempt < 100; ++attempt) {
      const QByteArray path =
          stem + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
      const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = path;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  int fd() const { return fd_; }
  // The descriptor is closed by its QFile from here on.
  void handOver() { fd_ = -1; }
  bool renameTo(const QString& target) {
    if (::rename(path_.constData(), QFile::encodeName(target).constData()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  int fd_ = -1;
  QByteArray path_;
};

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

  Temporary temp;
  if (!temp.create(target)) cannotCreate(fileName);
  if (exists) {
    // The replacement keeps the old file's permissions and, where allowed,
    // its owner.
    ::fchmod(temp.fd(), old.st_mode & 07777);
    if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
      // Only the superuser may give a file away; the new file is the user's.
    }
  }
  {
    QFile file;
    if (!file.open(temp.fd(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) writeFailed();
    writeBmp(file, image);
    file.close();
    if (file.error() != QFileDevice::NoError) writeFailed();
  }
  // On the disk before it takes the old file's place.
  if (::fsync(temp.fd()) != 0) writeFailed();
  const int fd = temp.fd();
  temp.handOver();
  if (::close(fd) != 0) writeFailed();
  if (!temp.renameTo(target)) cannotCreate(fileName);
  // The rename itself reaches the disk with the folder.
  const int folder = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace vorblin
