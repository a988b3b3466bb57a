/*
 * Finds which tiles of a box differ between two images and brings the second up to date in the
 * same pass, so the next call compares against what this one returned. Both images must have four
 * bytes per pixel, and the second must cover the clipped box.
 */
#include "platform/changed_tiles.h"

#include <algorithm>
#include <cstring>

namespace vorblin {

QRegion takeChangedTiles(const QImage& now, QImage& shown, const QRect& box, QSize tile) {
  const QRect area = box & now.rect();
  QRegion changed;
  if (area.isEmpty()) return changed;
  constexpr int kBytes = 4;
  const uchar* const src = now.constBits();
  uchar* const dst = shown.bits();
  const qsizetype srcStride = now.bytesPerLine(), dstStride = shown.bytesPerLine();

  // Tiles lie on a grid fixed at the image's origin, not at the box: with 16-pixel tiles and a
  // left edge of 37, columns start at 32 and the first piece is clipped to 37..47.
  const int firstRow = area.top() / tile.height() * tile.height();
  const int firstColumn = area.left() / tile.width() * tile.width();
  for (int ty = firstRow; ty <= area.bottom(); ty += tile.height()) {
    const int top = std::max(ty, area.top());
    const int bottom = std::min(ty + tile.height() - 1, area.bottom());
    // A run of neighbouring changed tiles in this band becomes one rectangle.
    int runLeft = -1, runRight = -1;
    for (int tx = firstColumn; tx <= area.right(); tx += tile.width()) {
      const int left = std::max(tx, area.left());
      const int right = std::min(tx + tile.width() - 1, area.right());
      const std::size_t bytes = static_cast<std::size_t>(right - left + 1) * kBytes;
      bool differs = false;
      for (int y = top; y <= bottom && !differs; ++y)
        differs = std::memcmp(src + y * srcStride + left * kBytes,
                              dst + y * dstStride + left * kBytes, bytes) != 0;
      if (!differs) continue;
      for (int y = top; y <= bottom; ++y)
        std::memcpy(dst + y * dstStride + left * kBytes, src + y * srcStride + left * kBytes, bytes);
      if (runLeft >= 0 && runRight + 1 == left) {
        runRight = right;
      } else {
        // An unchanged tile lay between, so the finished run is added before a new one starts.
        if (runLeft >= 0) changed += QRect(QPoint(runLeft, top), QPoint(runRight, bottom));
        runLeft = left;
        runRight = right;
      }
    }
    if (runLeft >= 0) changed += QRect(QPoint(runLeft, top), QPoint(runRight, bottom));
  }
  return changed;
}

}  // namespace vorblin
