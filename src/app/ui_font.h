#pragma once
// The fonts of the windows. The design's "MS Sans Serif" does not exist on
// Linux; DejaVu Sans Condensed at the designed pixel sizes has nearly the
// same widths, so every caption fits its designed place without clipping or
// overlapping its neighbour. DejaVu Sans is the fallback.

#include <QFont>
#include <QStringList>

namespace vorblin {

inline QFont uiFont(int pixelSize, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

// "MS Sans Serif", 8 point at 96 dpi.
inline constexpr int kFormFontPixels = 11;

}  // namespace vorblin
