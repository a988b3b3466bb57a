#include "display/colour_scale.h"

#include "analysis/extended.h"

namespace vorblin {

namespace {

struct Segment {
  int first, last;
  float r, g, b;     // colour of the first level
  float dr, dg, db;  // added once per level
};

// Each step is the single-precision value nearest to its fraction; a float
// division of two exact integers gives exactly that.
const Segment kSegments[] = {
    {0, 84, 20.0f, 6.0f, 196.0f, 67.0f / 84.0f, 244.0f / 84.0f, -186.0f / 84.0f},
    {85, 170, 87.0f, 250.0f, 10.0f, 168.0f / 85.0f, 5.0f / 85.0f, -10.0f / 85.0f},
    {170, 255, 255.0f, 255.0f, 0.0f, 0.0f, -223.0f / 85.0f, 32.0f / 85.0f},
};

// Bar columns painted; those past the bar's width are clipped.
constexpr int kPaintedColumns = 20;

}  // namespace

void DrawColorBar(Surface& bar) {
  for (int x = 0; x < kPaintedColumns; ++x) {
    for (const Segment& seg : kSegments) {
      // The accumulators are floats: every step is rounded to single
      // precision, and that repeated rounding (not start + level * step)
      // decides which colour each level gets.
      float r = seg.r, g = seg.g, b = seg.b;
      for (int j = seg.first; j <= seg.last; ++j) {
        const auto ir = static_cast<Colour>(roundToInt64(r));
        const auto ig = static_cast<Colour>(roundToInt64(g));
        const auto ib = static_cast<Colour>(roundToInt64(b));
        bar.setPixel(x, 255 - j, ib * 65536 + ig * 256 + ir);
        r = r + seg.dr;
        g = g + seg.dg;
        b = b + seg.db;
      }
    }
  }
}

void ReadColorTable(const Surface& bar, ColourTable& ColorTable) {
  for (int y = 0; y <= 255; ++y) ColorTable[255 - y] = bar.pixel(1, y);
}

ColourTable WindowColourTable() {
  Surface bar(kColourBarWidth, kColourBarHeight);
  ColourTable table{};
  DrawColorBar(bar);
  ReadColorTable(bar, table);
  return table;
}

}  // namespace vorblin
