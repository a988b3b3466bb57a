#pragma once
// The oscillogram and spectrum panels, redrawn completely at every refresh
// tick, column by column from the left: each column is wiped green one step
// ahead of the black drawing, so the panel is never blank during a redraw.
// The surfaces are the window's panels (background: the window's face
// colour); these functions only draw on them.

#include "analysis/block_analysis.h"
#include "platform/surface.h"

namespace vorblin {

inline constexpr int kPanelWidth = 416, kScopeHeight = 100, kSpectrumHeight = 85;

// 50 - round(s * 50 / 32768), ties to even: 0 at the top, 50 for silence,
// 100 (one below the panel) for -32768.
int OscillogramRow(Sample s);

// The polyline through (x + 1, OscillogramRow(cell x)) for cells 1..512,
// starting level from column 1; cell 0 is not shown.
void DrawOscillogram(Surface& ScopeCanvas, const SampleBuffer& BufferB);

// Bins 1..256 as bars in columns 2k, 2 * round(magnitude) rows long (at most
// 85), standing on row 85 (one below the panel).
void DrawSpectrum(Surface& SpectrumCanvas, const MagnitudeArray& Magnitude);

}  // namespace vorblin
