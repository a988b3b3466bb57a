#include "display/colour_scale.h"

#include <gtest/gtest.h>

namespace vorblin {
namespace {

struct Telling {
  int level;
  Colour entry;  // ColorTable entry (0x00BBGGRR)
};

// Levels whose colours show the accumulated single-precision steps (7 and 42
// differ from start + level * step), the joins of the segments, and the ends.
const Telling kTelling[] = {
    {0, kOutside},   {6, kOutside},   {7, 0xB51A1A},   {8, 0xB21D1A},   {42, 0x678035},
    {84, 0x0AFA57},  {85, 0x0AFA57},  {94, 0x09FB69},  {127, 0x05FCAA}, {169, 0x00FFFD},
    {170, 0x00FFFF}, {199, 0x0BB3FF}, {212, 0x1091FF}, {228, 0x1667FF}, {255, 0x2020FF},
};

class ColourScale : public ::testing::Test {
 protected:
  void SetUp() override {
    DrawColorBar(bar);
    ReadColorTable(bar, table);
  }
  Surface bar{kColourBarWidth, kColourBarHeight};
  ColourTable table{};
};

TEST_F(ColourScale, TellingLevels) {
  for (const Telling& t : kTelling) {
    EXPECT_EQ(table[t.level], t.entry) << "level " << t.level;
    if (t.level >= 7) {
      EXPECT_EQ(bar.pixel(0, 255 - t.level), t.entry) << "bar row of level " << t.level;
    }
  }
}

TEST_F(ColourScale, LevelsBelowSevenPaintBlack) {
  Surface s(1, 1);
  for (int level = 0; level <= 6; ++level) {
    EXPECT_EQ(table[level], kOutside);
    s.setPixel(0, 0, kWhite);
    s.setPixel(0, 0, table[level]);
    EXPECT_EQ(s.pixel(0, 0), kBlack);
  }
}

TEST_F(ColourScale, EveryBarColumnHoldsTheTableFromRow0To248) {
  EXPECT_EQ(bar.pixel(5, 248), 0xB51A1Au);  // bottom row: level 7
  EXPECT_EQ(bar.pixel(5, 0), 0x2020FFu);    // top row: level 255
  for (int y = 0; y < kColourBarHeight; ++y)
    for (int x = 0; x < kColourBarWidth; ++x) ASSERT_EQ(bar.pixel(x, y), table[255 - y]) << x << "," << y;
  // Every channel stays within a byte, and levels 7..255 are real colours.
  for (int level = 7; level <= 255; ++level) EXPECT_EQ(table[level] >> 24, 0u) << level;
}

TEST(WindowColourTable, IsTheTableOfTheWindowsBar) {
  const ColourTable window = WindowColourTable();
  for (const Telling& t : kTelling) EXPECT_EQ(window[t.level], t.entry) << "level " << t.level;
}

TEST_F(ColourScale, DrawingAndReadingAgainChangesNothing) {
  const QImage before = bar.image().copy();
  const ColourTable tableBefore = table;
  DrawColorBar(bar);
  ReadColorTable(bar, table);
  EXPECT_EQ(bar.image(), before);
  EXPECT_EQ(table, tableBefore);
}

}  // namespace
}  // namespace vorblin
