#pragma once
// The colour scale: a three-segment gradient (dark blue, green, yellow, red)
// painted into the colour bar, and the table of 256 level colours that is
// read back from it. The spectrogram paints every cell through that table.
//
// Our own names spell "Colour"; DrawColorBar, ReadColorTable and the window's
// ColorTable keep the names of the original design.

#include <array>

#include "platform/surface.h"

namespace vorblin {

using ColourTable = std::array<Colour, 256>;

inline constexpr int kColourBarWidth = 14, kColourBarHeight = 249;

// Paints level j (0..255) into pixel row 255 - j of every column of the bar;
// rows beyond the bar (levels 0..6 on a 249-row bar) are clipped.
void DrawColorBar(Surface& bar);

// Entry 255 - y of the table := pixel (1, y) of the bar, for y = 0..255. Rows
// outside the bar read back as kOutside, which paints black.
void ReadColorTable(const Surface& bar, ColourTable& ColorTable);

// The table as the window's start-up makes it: read back from a colour bar of
// kColourBarWidth x kColourBarHeight just drawn. What every picture made
// outside the window paints with.
ColourTable WindowColourTable();

}  // namespace vorblin
