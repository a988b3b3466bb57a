#pragma once
// Saving a picture as a Windows BMP file.

#include <QImage>
#include <QString>

namespace vorblin {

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

}  // namespace vorblin
