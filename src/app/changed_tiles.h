#pragma once
// Finding what a view has to send to the screen again. A drawing may rewrite
// many pixels with the values they already had (the oscillogram wipes its
// whole panel at every tick and changes only the pixels of the old and new
// trace), so the box a surface marks as changed can be far larger than what
// changed on the screen. Sending only the small tiles that really differ cuts
// what the window system has to copy at every tick.

#include <QImage>
#include <QRect>
#include <QRegion>
#include <QSize>

namespace vorblin {

// Tiles of a grid anchored at the picture's top-left corner: wide enough to
// keep the number of rectangles small, low enough to follow a steep trace.
inline constexpr QSize kChangedTile{16, 8};

// Compares `now` with `shown`, the pixels last sent to the screen, within
// `box` (pixels outside it are known to be equal), tile by tile; copies every
// tile that differs into `shown` and returns the union of those tiles,
// clipped to `box`. Both pictures must have the same size and a 32-bit format.
QRegion takeChangedTiles(const QImage& now, QImage& shown, const QRect& box, QSize tile = kChangedTile);

namespace detail {
// How wide the words of the comparison are: the platform's baseline vectors
// (SSE2 on x86-64, NEON on aarch64) or the widest the processor offers (AVX2
// on x86-64 where present, else the baseline). The results are the same;
// takeChangedTiles picks Widest, tests run both.
enum class TileWords { Baseline, Widest };
QRegion takeChangedTiles(const QImage& now, QImage& shown, const QRect& box, QSize tile, TileWords words);
}  // namespace detail

}  // namespace vorblin
