#pragma once
// The spectrogram image (the window's imgFFT): each refresh tick paints one
// row of logarithmic levels through the colour table, brightens the 250 Hz grid points on it,
// advances the write row (wrapping to the top) and draws a white cursor line
// under it. Every operation uses the surface's own width and height, so a
// renderer may pass a taller strip.
//
// Sampling rate 0: there are no grid columns. DrawGrid and BrightenGridRow
// then brighten nothing (AddRow still paints its row and moves the cursor),
// and GridColumn answers -1, a column outside every image.

#include <QString>
#include <cstdint>

#include "analysis/block_analysis.h"
#include "display/colour_scale.h"
#include "platform/surface.h"

namespace vorblin {

inline constexpr int kSpectrogramWidth = 259, kSpectrogramHeight = 229;
inline constexpr int kGridLines = 29;  // 0 .. 7000 Hz every 250 Hz

extern const float LevelScale;  // 256 / log10(512) as float

// round(log10(m * s + 0.001) * LevelScale) in extended precision, ties to
// even, clamped to 0..255. Throws Error(kInvalidOperation) where the logarithm
// is invalid or infinite (m * s + 0.001 negative, infinite or NaN).
int SpectrogramLevel(float m, float s);

// The least product m * s (exact, in double) whose level is `level` or more,
// for level 1..255; for level 0, the least product with a finite logarithm.
double LevelThreshold(int level);

// Column of the grid line of 250 * i Hz: 512000 * i / SampleRate rounded ties
// to even; -1 at rate 0.
int GridColumn(int i, uint32_t SampleRate);

// Adds 128 to each channel of pixel (x, y), saturating at 255. Outside the
// surface nothing changes.
void BrightenPixel(Surface& image, int x, int y);

// Black solid brush; one rectangle over the whole image, outlined with the
// current pen (black before the first tick, white after it).
void ClearSpectrogram(Surface& image);

// Brightens the grid columns over the whole height; then the font colour is
// white (for the colony label).
void DrawGrid(Surface& image, uint32_t SampleRate);

// White, solid, width 1: the pen of the cursor line and of later clears.
void SetCursorPen(Surface& image);

// Paints row y from the magnitudes: bin k into columns 2k - 1 and 2k.
void PaintRow(Surface& image, int y, const MagnitudeArray& Magnitude, float Sensitivity, const ColourTable& ColorTable);
// Brightens the grid points of row y.
void BrightenGridRow(Surface& image, int y, uint32_t SampleRate);

// One refresh-tick row: paint row WriteRow, brighten its grid points, advance
// WriteRow (past the height it wraps to 0) and draw the cursor across the new
// WriteRow with the current pen.
void AddRow(Surface& image, int32_t& WriteRow, const MagnitudeArray& Magnitude, float Sensitivity, uint32_t SampleRate,
            const ColourTable& ColorTable);

// The label followed by 53 spaces, its cell's top-left 100 pixels from the
// right edge and 14 from the bottom, in the font colour on the brush colour.
void DrawColonyLabel(Surface& image, const QString& ColonyLabel);

}  // namespace vorblin
