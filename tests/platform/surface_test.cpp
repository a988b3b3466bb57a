#include "platform/surface.h"

#include <gtest/gtest.h>
#include <QRect>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace vorblin {
namespace {

constexpr Colour kGrey = 0x808080;
constexpr Colour kFace = 0xC8D0D4;

// The painted pixels of a surface, as (x, y) pairs, that differ from `bg`.
std::set<std::pair<int, int>> painted(const Surface& s, Colour bg) {
  std::set<std::pair<int, int>> out;
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      if (s.pixel(x, y) != bg) out.insert({x, y});
  return out;
}

TEST(Surface, CreationDefaultsAndReset) {
  Surface s(5, 4, kFace, kGreen);
  auto expectCreationState = [&s](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(painted(s, kFace).empty());
    EXPECT_EQ(s.penColour(), kBlack);
    EXPECT_EQ(s.penStyle(), PenStyle::Solid);
    EXPECT_EQ(s.penWidth(), 1);
    EXPECT_EQ(s.brushColour(), kWhite);
    EXPECT_EQ(s.brushStyle(), BrushStyle::Solid);
    EXPECT_EQ(s.fontColour(), kGreen);
    EXPECT_EQ(s.currentX(), 0);
    EXPECT_EQ(s.currentY(), 0);
  };
  EXPECT_EQ(s.width(), 5);
  EXPECT_EQ(s.height(), 4);
  expectCreationState("created");

  s.setPixel(1, 1, kRed);
  s.setPenColour(kRed);
  s.setPenWidth(3);
  s.setPenStyle(PenStyle::Clear);
  s.setBrushColour(kBlack);
  s.setBrushStyle(BrushStyle::Clear);
  s.setFontColour(kWhite);
  s.moveTo(3, 2);
  s.reset();
  expectCreationState("after reset");
}

// A see-through surface reads its background where nothing painted it, but
// shows through there: alpha 0 exactly where no operation has painted, after
// pixels, lines, rectangles and text alike, and again after a reset.
TEST(Surface, SeeThroughKeepsOnlyUnpaintedPixelsTransparent) {
  Surface s(40, 16, kFace, kBlack, /*seeThrough=*/true);
  EXPECT_TRUE(s.seeThrough());
  auto opaque = [&s] {
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < s.height(); ++y)
      for (int x = 0; x < s.width(); ++x)
        if (qAlpha(s.image().pixel(x, y)) == 255) out.insert({x, y});
        else EXPECT_EQ(qAlpha(s.image().pixel(x, y)), 0) << x << "," << y;
    return out;
  };
  EXPECT_TRUE(opaque().empty());
  EXPECT_TRUE(painted(s, kFace).empty());

  s.setPixel(0, 0, kGreen);
  s.setPixel(1, 0, kFace);  // the background colour, painted: opaque all the same
  s.setPenColour(kGreen);
  s.moveTo(3, 0);
  s.lineTo(3, 4);  // rows 0..3
  s.moveTo(5, 5);
  s.lineTo(8, 8);  // a slanted line: (5,5) (6,6) (7,7)
  s.rectangle(10, 0, 12, 2);
  std::set<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {3, 0},  {3, 1},  {3, 2},  {3, 3}, {5, 5},
                                            {6, 6}, {7, 7}, {10, 0}, {11, 0}, {10, 1}, {11, 1}};
  EXPECT_EQ(opaque(), expected);
  EXPECT_EQ(s.pixel(1, 0), kFace);
  EXPECT_EQ(s.pixel(3, 2), kGreen);

  // A text cell in an opaque brush is opaque as a whole.
  s.textOut(20, 2, QStringLiteral("1"));
  const int w = s.textWidth(QStringLiteral("1"));
  for (int y = 2; y < 2 + Surface::kLineHeight; ++y)
    for (int x = 20; x < 20 + w; ++x) expected.insert({x, y});
  EXPECT_EQ(opaque(), expected);

  s.reset();
  EXPECT_TRUE(opaque().empty());
  EXPECT_TRUE(painted(s, kFace).empty());
  // An ordinary surface is opaque from the start.
  EXPECT_EQ(qAlpha(Surface(2, 2, kFace).image().pixel(1, 1)), 255);
}

// What a view has to show again: the bounding rectangle of every pixel that
// an operation wrote, clipped to the bitmap, gathered until it is taken.
TEST(Surface, ChangedAreaCoversEveryWrittenPixelAndNothingElse) {
  const struct {
    const char* what;
    std::function<void(Surface&)> draw;
    QRect changed;
  } cases[] = {
      {"nothing", [](Surface&) {}, QRect()},
      {"a pixel", [](Surface& s) { s.setPixel(3, 2, kRed); }, QRect(3, 2, 1, 1)},
      {"a pixel outside", [](Surface& s) { s.setPixel(-1, 2, kRed); }, QRect()},
      {"two pixels",
       [](Surface& s) {
         s.setPixel(3, 2, kRed);
         s.setPixel(7, 0, kRed);
       },
       QRect(3, 0, 5, 3)},
      {"a row, clipped",
       [](Surface& s) {
         s.moveTo(-5, 4);
         s.lineTo(100, 4);
       },
       QRect(0, 4, 20, 1)},
      {"a column, clipped",
       [](Surface& s) {
         s.moveTo(6, 150);
         s.lineTo(6, 2);
       },
       QRect(6, 3, 1, 7)},
      {"a slanted line",
       [](Surface& s) {
         s.moveTo(1, 1);
         s.lineTo(4, 3);
       },
       QRect(1, 1, 3, 2)},
      {"a slanted line, clipped",
       [](Surface& s) {
         s.moveTo(-2, 12);
         s.lineTo(4, 6);
       },
       QRect(1, 7, 3, 3)},
      {"a line of the clear pen",
       [](Surface& s) {
         s.setPenStyle(PenStyle::Clear);
         s.moveTo(0, 0);
         s.lineTo(9, 0);
       },
       QRect()},
      {"a rectangle, clipped", [](Surface& s) { s.rectangle(15, 8, 30, 30); }, QRect(15, 8, 5, 2)},
      {"text", [](Surface& s) { s.textOut(2, 5, QStringLiteral("7")); },
       QRect(2, 5, Surface(1, 1).textWidth(QStringLiteral("7")), 5)},
      {"a reset", [](Surface& s) { s.reset(); }, QRect(0, 0, 20, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool seeThrough : {false, true}) {
      Surface s(20, 10, kFace, kBlack, seeThrough);
      EXPECT_EQ(s.takeDirty(), QRect(0, 0, 20, 10));  // a new picture
      EXPECT_EQ(s.takeDirty(), QRect());
      c.draw(s);
      EXPECT_EQ(s.takeDirty(), c.changed);
      EXPECT_EQ(s.takeDirty(), QRect());
    }
  }
}

TEST(Surface, PixelsRoundTripAndOutsideRules) {
  Surface s(4, 3);
  // Every channel keeps its own byte: red low, blue high.
  for (Colour c :
       {Colour{0x000001}, Colour{0x0000FF}, Colour{0x00FF00}, Colour{0xFF0000}, Colour{0x123456}, Colour{0xB51A1A}}) {
    s.setPixel(2, 1, c);
    EXPECT_EQ(s.pixel(2, 1), c);
  }
  EXPECT_EQ(qRed(s.image().pixel(2, 1)), 0x1A);
  EXPECT_EQ(qBlue(s.image().pixel(2, 1)), 0xB5);

  s.setPixel(2, 1, kOutside);
  EXPECT_EQ(s.pixel(2, 1), kBlack);

  for (auto [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {4, 0}, {0, -1}, {0, 3}, {-100, 99}}) {
    EXPECT_EQ(s.pixel(x, y), kOutside) << x << "," << y;
    s.setPixel(x, y, kRed);
  }
  // The clipped writes changed nothing but the one black pixel set above.
  EXPECT_EQ(painted(s, kWhite), (std::set<std::pair<int, int>>{{2, 1}}));
}

TEST(Surface, ColourConversions) {
  EXPECT_EQ(toQRgb(0x0000FF), qRgb(255, 0, 0));
  EXPECT_EQ(toQRgb(0xFF0000), qRgb(0, 0, 255));
  EXPECT_EQ(toQRgb(kOutside), qRgb(0, 0, 0));
  EXPECT_EQ(fromQRgb(qRgb(0x12, 0x34, 0x56)), 0x563412u);
}

struct LineCase {
  const char* name;
  int x0, y0, x1, y1;
  std::set<std::pair<int, int>> pixels;
};

TEST(Surface, LinesLeaveOutTheirEndPoint) {
  const std::vector<LineCase> cases = {
      {"right", 1, 2, 5, 2, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
      {"left", 5, 2, 1, 2, {{5, 2}, {4, 2}, {3, 2}, {2, 2}}},
      {"down", 3, 0, 3, 3, {{3, 0}, {3, 1}, {3, 2}}},
      {"up", 3, 3, 3, 0, {{3, 3}, {3, 2}, {3, 1}}},
      {"diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},
      {"steep", 0, 0, 1, 3, {{0, 0}, {0, 1}, {1, 2}}},
      {"one step", 2, 2, 3, 2, {{2, 2}}},
      {"zero length", 2, 2, 2, 2, {}},
      {"clipped", -3, 1, 20, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}},
      {"outside", 0, -5, 7, -5, {}},
      {"slanted, clipped at both ends", -2, 8, 9, -3, {{1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {6, 0}}},
  };
  for (const LineCase& c : cases) {
    Surface s(8, 6);
    s.moveTo(c.x0, c.y0);
    s.lineTo(c.x1, c.y1);
    EXPECT_EQ(painted(s, kWhite), c.pixels) << c.name;
    EXPECT_EQ(s.currentX(), c.x1) << c.name;
    EXPECT_EQ(s.currentY(), c.y1) << c.name;
  }
}

// A horizontal line is filled several pixels at a time: every start and
// length, in both directions, paints exactly its pixels and nothing beyond.
TEST(Surface, HorizontalLinesOfEveryStartAndLength) {
  constexpr int kWidth = 24;
  for (int from = 0; from < kWidth; ++from)
    for (int to = 0; to < kWidth; ++to) {
      Surface s(kWidth, 3);
      s.moveTo(from, 1);
      s.lineTo(to, 1);
      std::set<std::pair<int, int>> want;
      // The end point is left out.
      for (int x = std::min(from, to); x <= std::max(from, to); ++x)
        if (x != to) want.insert({x, 1});
      ASSERT_EQ(painted(s, kWhite), want) << from << " to " << to;
    }
}

TEST(Surface, ConsecutiveLinesPaintEveryJoinOnce) {
  // A polyline: each end point left out is painted as the next start.
  Surface s(8, 8);
  s.setPenColour(kRed);
  s.moveTo(0, 4);
  s.lineTo(3, 1);
  s.lineTo(6, 6);
  EXPECT_EQ(s.pixel(0, 4), kRed);
  EXPECT_EQ(s.pixel(3, 1), kRed);
  EXPECT_EQ(s.pixel(6, 6), kWhite);
  // Every column from 0 to 5 has a pixel: a one-pixel line has no gaps.
  for (int x = 0; x < 6; ++x) {
    int n = 0;
    for (int y = 0; y < 8; ++y) n += s.pixel(x, y) == kRed;
    EXPECT_GE(n, 1) << x;
  }
}

TEST(Surface, PenStyleAndWidth) {
  Surface s(8, 8);
  s.setPenStyle(PenStyle::Clear);
  s.moveTo(0, 0);
  s.lineTo(7, 0);
  EXPECT_TRUE(painted(s, kWhite).empty());
  EXPECT_EQ(s.currentX(), 7);

  s.setPenStyle(PenStyle::Solid);
  s.setPenWidth(3);
  s.moveTo(2, 4);
  s.lineTo(5, 4);
  std::set<std::pair<int, int>> want;
  for (int x = 1; x <= 5; ++x)
    for (int y = 3; y <= 5; ++y) want.insert({x, y});
  EXPECT_EQ(painted(s, kWhite), want);
}

struct RectCase {
  const char* name;
  bool pen, brush;
  int x1, y1, x2, y2;
};

TEST(Surface, RectangleFillsAndOutlinesItsExtent) {
  const std::vector<RectCase> cases = {
      {"pen and brush", true, true, 1, 2, 6, 5},    {"reversed corners", true, true, 6, 5, 1, 2},
      {"brush only", false, true, 1, 2, 6, 5},      {"pen only", true, false, 1, 2, 6, 5},
      {"over the edges", true, true, -2, -1, 9, 7},
  };
  for (const RectCase& c : cases) {
    Surface s(8, 7);
    s.setPenColour(kRed);
    s.setBrushColour(kGreen);
    if (!c.pen) s.setPenStyle(PenStyle::Clear);
    if (!c.brush) s.setBrushStyle(BrushStyle::Clear);
    s.rectangle(c.x1, c.y1, c.x2, c.y2);
    const int l = std::min(c.x1, c.x2), r = std::max(c.x1, c.x2);
    const int t = std::min(c.y1, c.y2), b = std::max(c.y1, c.y2);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 8; ++x) {
        const bool inside = x >= l && x < r && y >= t && y < b;
        const bool edge = inside && (x == l || x == r - 1 || y == t || y == b - 1);
        Colour want = kWhite;
        if (edge && c.pen) want = kRed;
        else if (inside && c.brush) want = kGreen;
        EXPECT_EQ(s.pixel(x, y), want) << c.name << " at " << x << "," << y;
      }
  }
}

TEST(Surface, RectangleOfZeroExtentPaintsNothing) {
  Surface s(6, 6);
  s.rectangle(2, 2, 2, 5);
  s.rectangle(1, 3, 4, 3);
  EXPECT_TRUE(painted(s, kWhite).empty());
}

TEST(Surface, TextCellShowsOnlyFontAndBrushColours) {
  Surface s(120, 30, kGrey);
  s.setBrushColour(kGreen);
  s.setFontColour(kRed);
  const QString text = QStringLiteral("Včelstvo 42");
  const int w = s.textWidth(text);
  ASSERT_GT(w, 30);
  s.textOut(5, 7, text);
  EXPECT_EQ(s.currentX(), 5 + w);
  EXPECT_EQ(s.currentY(), 7);

  int ink = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 120; ++x) {
      const bool inCell = x >= 5 && x < 5 + w && y >= 7 && y < 7 + Surface::kLineHeight;
      const Colour c = s.pixel(x, y);
      if (!inCell) {
        EXPECT_EQ(c, kGrey) << "outside the cell at " << x << "," << y;
      } else {
        EXPECT_TRUE(c == kGreen || c == kRed) << std::hex << c << " at " << std::dec << x << "," << y;
        ink += c == kRed;
      }
    }
  EXPECT_GT(ink, 40);
}

TEST(Surface, TextWithClearBrushKeepsTheBackground) {
  Surface s(60, 20, kGrey);
  s.setBrushStyle(BrushStyle::Clear);
  s.setFontColour(kRed);
  s.textOut(2, 2, QStringLiteral("88"));
  const auto p = painted(s, kGrey);
  EXPECT_FALSE(p.empty());
  for (auto [x, y] : p) EXPECT_EQ(s.pixel(x, y), kRed);
}

TEST(Surface, TextIsClippedAtTheEdges) {
  Surface s(20, 10);
  s.setBrushColour(kGreen);
  s.textOut(12, 4, QStringLiteral("12345"));  // runs past the right and bottom edges
  // The visible part of the cell is columns 12..19, rows 4..9; nothing else.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      const Colour c = s.pixel(x, y);
      if (x >= 12 && y >= 4) {
        EXPECT_TRUE(c == kGreen || c == kBlack) << x << "," << y;
      } else {
        EXPECT_EQ(c, kWhite) << x << "," << y;
      }
    }
  EXPECT_EQ(s.pixel(12, 4), kGreen);  // the cell's top row has no ink
  EXPECT_EQ(s.currentX(), 12 + s.textWidth(QStringLiteral("12345")));
  // Entirely outside: nothing painted, but the current point still moves.
  Surface t(20, 10);
  t.textOut(30, 0, QStringLiteral("1"));
  EXPECT_TRUE(painted(t, kWhite).empty());
  EXPECT_EQ(t.currentX(), 30 + t.textWidth(QStringLiteral("1")));
}

}  // namespace
}  // namespace vorblin
