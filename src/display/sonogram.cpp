#include "display/sonogram.h"

#include <algorithm>
#include <cmath>

#include "platform/extended.h"

namespace vorblin {

// 256 / log10(512) = 94.4903991..., stored as the nearest float. Written as a
// literal so that it is constant-initialised (no static-order dependence).
const float LevelScale = 94.4904022f;

int SpectrogramLevel(float m, float s) {
  // m, s and LevelScale enter as their float values; everything else is
  // carried in extended precision until the rounding.
  const long double v = std::log10(static_cast<long double>(m) * static_cast<long double>(s) + 0.001L) *
                        static_cast<long double>(LevelScale);
  const std::int64_t level = roundToInt64(v);
  return static_cast<int>(std::clamp<std::int64_t>(level, 0, 255));
}

int GridColumn(int i, uint32_t SampleRate) {
  if (SampleRate == 0) return -1;
  const std::int64_t product = std::int64_t{512000} * i;  // exact
  const std::int64_t x = roundToInt64(static_cast<long double>(product) / SampleRate);
  // Far right of any image when the rate is tiny; keep it an int.
  return static_cast<int>(std::min<std::int64_t>(x, INT32_MAX));
}

void BrightenPixel(Surface& image, int x, int y) {
  const Colour c = image.pixel(x, y);
  auto channel = [](Colour v) {
    float f = static_cast<float>(v & 0xFF) + 128.0f;
    if (f > 255.0f) f = 255.0f;
    return static_cast<Colour>(f);
  };
  const Colour r = channel(c), g = channel(c >> 8), b = channel(c >> 16);
  image.setPixel(x, y, b * 65536 + g * 256 + r);
}

void ClearSpectrogram(Surface& image) {
  image.setBrushColour(kBlack);
  image.setBrushStyle(BrushStyle::Solid);
  image.rectangle(0, 0, image.width(), image.height());
}

void DrawGrid(Surface& image, uint32_t SampleRate) {
  for (int i = 0; i < kGridLines; ++i) {
    if (SampleRate != 0) {
      const int x = GridColumn(i, SampleRate);
      // Row height lies outside and changes nothing, as every row past it.
      for (int y = 0; y <= image.height(); ++y) BrightenPixel(image, x, y);
    }
    image.setFontColour(kWhite);
  }
}

void SetCursorPen(Surface& image) {
  image.setPenStyle(PenStyle::Solid);
  image.setPenWidth(1);
  image.setPenColour(kWhite);
}

void PaintRow(Surface& image, int y, const MagnitudeArray& Magnitude, float Sensitivity,
              const ColourTable& ColorTable) {
  // Bin k lands in columns 2k - 1 and 2k; the bins beyond the image's width
  // would only be clipped, so their levels are not worked out.
  const int lastBin = std::min(kMagnitudeCount, image.width() / 2);
  for (int k = 1; k <= lastBin; ++k) {
    const Colour c = ColorTable[static_cast<std::size_t>(SpectrogramLevel(Magnitude[k - 1], Sensitivity))];
    image.setPixel(2 * k - 1, y, c);
    image.setPixel(2 * k, y, c);
  }
}

void BrightenGridRow(Surface& image, int y, uint32_t SampleRate) {
  if (SampleRate == 0) return;  // no grid columns at rate 0
  for (int i = 0; i < kGridLines; ++i) BrightenPixel(image, GridColumn(i, SampleRate), y);
}

void AddRow(Surface& image, int32_t& WriteRow, const MagnitudeArray& Magnitude, float Sensitivity,
            uint32_t SampleRate, const ColourTable& ColorTable) {
  PaintRow(image, WriteRow, Magnitude, Sensitivity, ColorTable);
  BrightenGridRow(image, WriteRow, SampleRate);
  // Rows 0 .. height: the step that paints row `height` (outside) shows
  // nothing, and the next one starts again at the top.
  WriteRow = WriteRow >= image.height() ? 0 : WriteRow + 1;
  image.moveTo(0, WriteRow);
  image.lineTo(image.width(), WriteRow);
}

void DrawColonyLabel(Surface& image, const QString& ColonyLabel) {
  // The trailing spaces paint the cell colour over what a longer label left.
  const QString text = ColonyLabel + QString(53, QLatin1Char(' '));
  image.textOut(image.width() - 100, image.height() - 14, text);
}

}  // namespace vorblin
