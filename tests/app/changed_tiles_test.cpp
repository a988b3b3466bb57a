#include "app/changed_tiles.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorblin {
namespace {

struct Case {
  const char* what;
  QRect box;                   // where the drawing may have changed pixels
  std::vector<QPoint> change;  // the pixels that really changed
  QRegion expected;            // on a 40 x 20 picture, tiles of 16 x 8
};

TEST(ChangedTiles, SendsTheTilesThatDifferAndMakesThemShown) {
  const Case cases[] = {
      {"nothing differs", {0, 0, 40, 20}, {}, {}},
      {"one pixel: its tile", {0, 0, 40, 20}, {{20, 9}}, QRegion(16, 8, 16, 8)},
      {"the tile clipped to the box", {18, 9, 3, 2}, {{20, 9}}, QRegion(18, 9, 3, 2)},
      {"clipped at the picture's edge", {0, 0, 40, 20}, {{39, 19}}, QRegion(32, 16, 8, 4)},
      {"neighbours in a band make one rectangle", {0, 0, 40, 20}, {{3, 0}, {20, 7}}, QRegion(0, 0, 32, 8)},
      {"a gap keeps two", {0, 0, 40, 20}, {{3, 0}, {35, 7}}, QRegion(0, 0, 16, 8) + QRegion(32, 0, 8, 8)},
      {"the last row of a tile", {0, 0, 40, 20}, {{0, 7}, {0, 8}}, QRegion(0, 0, 16, 16)},
      {"a box past the picture", {-5, -5, 100, 100}, {{0, 0}}, QRegion(0, 0, 16, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QImage shown(40, 20, QImage::Format_RGB32);
    shown.fill(qRgb(1, 2, 3));
    QImage now = shown.copy();
    for (const QPoint& p : c.change) now.setPixel(p, qRgb(200, 0, 0));
    // A difference outside the box is not the drawing's: neither sent nor taken.
    const QPoint outside(c.box.left() > 0 ? 0 : 39, 0);
    if (!c.box.contains(outside)) now.setPixel(outside, qRgb(0, 0, 200));

    const QRegion region = takeChangedTiles(now, shown, c.box, QSize(16, 8));
    EXPECT_EQ(region, c.expected);
    EXPECT_EQ(region.rectCount(), c.expected.rectCount());
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool taken = c.box.contains(x, y);
        ASSERT_EQ(shown.pixel(x, y) == now.pixel(x, y), taken || now.pixel(x, y) == qRgb(1, 2, 3)) << x << "," << y;
      }
    // Nothing differs any more.
    EXPECT_TRUE(takeChangedTiles(now, shown, c.box, QSize(16, 8)).isEmpty());
  }
}

// The comparison reads a tile row in words of the vector width and the rest
// in smaller pieces, and whole tiles two rows at a time: a single changed
// pixel anywhere (any word of a whole tile, any piece of a tile cut by the
// box, any row of a band of even or odd height) is found, and only its tile
// is taken. Both word widths: the processor's widest and the platform's
// baseline.
TEST(ChangedTiles, FindsASinglePixelAnywhereWithEitherWordWidth) {
  const QRect boxes[] = {{0, 0, 40, 20}, {3, 1, 35, 18}};
  for (const auto words : {detail::TileWords::Widest, detail::TileWords::Baseline}) {
    for (const QRect& box : boxes) {
      QImage shown(40, 20, QImage::Format_RGB32);
      shown.fill(qRgb(1, 2, 3));
      for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
          SCOPED_TRACE(testing::Message() << (words == detail::TileWords::Widest ? "widest" : "baseline") << " box "
                                          << box.x() << "," << box.y() << " pixel " << x << "," << y);
          QImage now = shown.copy();
          now.setPixel(x, y, qRgb(1, 2, 4));
          const QRect tile = QRect(x / 16 * 16, y / 8 * 8, 16, 8) & box;
          ASSERT_EQ(detail::takeChangedTiles(now, shown, box, QSize(16, 8), words), QRegion(tile));
          ASSERT_EQ(shown, now);
          // Back to the plain picture for the next pixel.
          shown.setPixel(x, y, qRgb(1, 2, 3));
        }
    }
  }
}

}  // namespace
}  // namespace vorblin
