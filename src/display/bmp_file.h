#pragma once
// Saving a picture as a Windows BMP file.

#include <QByteArray>
#include <QImage>
#include <QString>

namespace vorblin {

// The pieces of the file SaveBmp writes, for writers that make it row by row.
inline constexpr int kBmpHeaderBytes = 54;
// The bytes of one stored row: 3 per pixel, padded to a multiple of 4.
qsizetype BmpRowBytes(int width);
// The file and info headers of a width x height picture.
QByteArray BmpHeaders(int width, int height, int dotsPerMeterX, int dotsPerMeterY);
// One row as stored: blue, green, red per pixel; the padding is left as it is.
void BmpRow(const QRgb* pixels, int width, char* out);

// Writes `image` to `fileName` as a Windows BMP: "BM" file header, 40-byte
// BITMAPINFOHEADER, 24 bits per pixel, rows bottom-up, each padded to a
// multiple of 4 bytes. Every pixel's red, green and blue are kept exactly; an
// image in another format than Format_RGB32 is converted to it first. An
// existing file is replaced without a question.
// Throws Error("Cannot create file <fileName>") when the file cannot be
// opened for writing (nothing is written then), and Error("Stream write
// error") when a write, the flush or the close fails; the file then keeps
// what was written before the failure.
void SaveBmp(const QImage& image, const QString& fileName);

// Writes `image` as SaveBmp does, so that a failure never costs the user an
// earlier file: the picture goes to a new temporary file in the same folder,
// is flushed to the disk and only then renamed over `fileName`. On any
// failure the temporary is removed and an existing file stays byte for byte
// as it was; a new name is left absent. A symbolic link is followed (the file
// it points to is replaced and the link stays); the replacement keeps the
// permissions of the file it replaces, a new file gets the usual ones.
// A name that is not a regular file (a device such as /dev/full, a pipe) is
// written straight into, as there is nothing there to keep.
// Throws Error("Cannot create file <fileName>") when the temporary cannot be
// made (folder missing or not writable), the name is a folder or a
// read-only file, or the rename fails; Error("Stream write error") when a
// write, the flush or the close fails.
void SaveBmpReplacing(const QImage& image, const QString& fileName);

}  // namespace vorblin
