#pragma once

#include <QImage>
#include <QString>
#include <array>

namespace vorblin::icon {

// The sizes the program's icon is made in: the window uses 16, 32 and 64,
// desktops pick from all of them.
inline constexpr std::array<int, 5> kSizes{16, 32, 64, 128, 256};

// Paints the icon at size x size pixels: spectrogram bars in the colours of
// the program's colour scale on its dark blue, and a bee above the short bars.
// The image has no alpha channel (24-bit colour).
QImage render(int size);

// File name of the icon of the given size, e.g. "vorblin-16.png".
QString fileName(int size);

}  // namespace vorblin::icon
