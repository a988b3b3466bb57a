#include "display/panels.h"

#include "analysis/extended.h"

namespace vorblin {

namespace {

constexpr int kOscillogramWipeEnd = 150;  // longer than the panel; clipped
constexpr int kOscillogramCells = 512;
constexpr int kSpectrumBins = 256;
constexpr int kSpectrumBaseline = 85;

void line(Surface& s, Colour pen, int x1, int y1, int x2, int y2) {
  s.setPenColour(pen);
  s.moveTo(x1, y1);
  s.lineTo(x2, y2);
}

}  // namespace

int OscillogramRow(Sample s) {
  // s * 50 / 32768 in integers: the quotient rounded down and the remainder
  // (0 .. 32767) decide the rounding, ties to even. Exact, and far cheaper
  // than a long double division and rounding for the 512 cells of a tick.
  const std::int32_t n = static_cast<std::int32_t>(s) * 50;
  const std::int32_t down = n >= 0 ? n / 32768 : -((-n + 32767) / 32768);
  const std::int32_t rest = n - down * 32768;
  const std::int32_t rounded = down + (rest > 16384 || (rest == 16384 && (down & 1) != 0));
  return 50 - static_cast<int>(rounded);
}

void DrawOscillogram(Surface& ScopeCanvas, const SampleBuffer& BufferB) {
  // Column x + 1 is wiped green before the segments from x to x + 1 and from
  // x + 1 to x + 2 are drawn, the only ones that touch it; so wiping columns
  // 1 .. kOscillogramCells + 1 first and drawing every segment after gives
  // the same pixels. The wipe goes row by row, along the bitmap's memory.
  for (int y = 0; y < kOscillogramWipeEnd; ++y) line(ScopeCanvas, kGreen, 1, y, kOscillogramCells + 2, y);
  int prev = OscillogramRow(BufferB[1]);
  for (int x = 1; x <= kOscillogramCells; ++x) {
    const int y = OscillogramRow(BufferB[static_cast<std::size_t>(x)]);
    // The end point is left out; the next segment starts there.
    line(ScopeCanvas, kBlack, x, prev, x + 1, y);
    prev = y;
  }
}

void DrawSpectrum(Surface& SpectrumCanvas, const MagnitudeArray& Magnitude) {
  for (int k = 1; k <= kSpectrumBins; ++k) {
    // Clamped before doubling so that no magnitude can overflow the length.
    const std::int64_t r = roundToInt64(Magnitude[static_cast<std::size_t>(k - 1)]);
    const int v = r < 0 ? 0 : (r >= 43 ? kSpectrumBaseline : static_cast<int>(2 * r));
    line(SpectrumCanvas, kGreen, 2 * k, 0, 2 * k, kSpectrumBaseline);
    // Row 85 lies below the panel: the visible bar is v - 1 rows.
    line(SpectrumCanvas, kBlack, 2 * k, kSpectrumBaseline, 2 * k, kSpectrumBaseline - v);
  }
}

}  // namespace vorblin
