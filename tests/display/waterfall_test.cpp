/*
 * Checks the spectrogram picture from single values up to whole ticks: magnitudes become levels 0
 * to 255, levels become colours through a table, and grid columns are brightened on top. The
 * fixture reads its table from a freshly drawn colour bar and keeps one image and one row counter,
 * which AddRow moves on with each tick. Pen state matters between calls: the image is cleared
 * before SetCursorPen, because a later clear uses whatever pen is then set. Whole pictures are
 * compared, so stray pixels fail too.
 */
#include "display/waterfall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "support/offered_rates.h"

namespace vorblin {
namespace {

constexpr Colour kGrey = 0x808080;
constexpr Colour kTop = 0x2020FF;        // level 255: (255, 32, 32)
// Each channel gains 0x80 and stops at 0xFF: 0x20 becomes 0xA0, while the full red in the lowest
// byte stays 0xFF.
constexpr Colour kTopBright = 0xA0A0FF;  // brightened: (255, 160, 160)

TEST(SpectrogramLevel, LevelScaleIsTheNearestFloat) {
  // The quotient, about 94.49, is formed in long double and rounded to float only at the end. With
  // this scale a product of 512 reaches 256, just past the top level.
  EXPECT_EQ(LevelScale, static_cast<float>(256.0L / std::log10(512.0L)));
}

struct LevelCase {
  float m, s;
  int level;
};

// Only the product of the two inputs matters: 20 x 0.5 gives level 94 just as 10 x 1 does. For
// 1.2, log10(1.201) x 94.49 is about 7.52, hence 8. A zero product gives about -283 and is held at
// 0; huge products are held at 255.
TEST(SpectrogramLevel, Examples) {
  const LevelCase cases[] = {
      {0.0f, 1.0f, 0},
      {1.0f, 1.0f, 0},
      {1.2f, 1.0f, 8},
      {10.0f, 1.0f, 94},
      {128.0f, 1.0f, 199},
      {256.0f, 1.0f, 228},
      {512.0f, 1.0f, 255},
      {1e30f, 20.0f, 255},
      {20.0f, 0.5f, 94},
      {256.0f, 0.5f, 199},
      {0.0f, 20.0f, 0},
      // Either side of the first level above 0, the first coloured level (7)
      // and the top level.
      {1.011f, 1.0f, 0},
      {1.012f, 1.0f, 1},
      {1.170f, 1.0f, 6},
      {1.172f, 1.0f, 7},
      {493.6f, 1.0f, 254},
      {493.7f, 1.0f, 255},
      // Within a few millionths below a half: computed in single precision
      // these would land one level higher.
      {1.01125872f, 1.0f, 0},
      {1.11489642f, 1.0f, 4},
      {1.35509014f, 1.0f, 12},
  };
  for (const LevelCase& c : cases) EXPECT_EQ(SpectrogramLevel(c.m, c.s), c.level) << c.m << " x " << c.s;
}

TEST(BrightenPixel, AddsHalfToEveryChannelWithSaturation) {
  const std::pair<Colour, Colour> cases[] = {
      {kBlack, kGrey},      {kWhite, kWhite},   {0x7F7F7F, kWhite},
      {0x010203, 0x818283}, {kTop, kTopBright}, {0x00FF80, 0x80FFFF},
  };
  Surface s(2, 2);
  for (auto [before, after] : cases) {
    s.setPixel(1, 1, before);
    BrightenPixel(s, 1, 1);
    EXPECT_EQ(s.pixel(1, 1), after) << std::hex << before;
  }
  const QImage untouched = s.image().copy();
  // One column left of the image, one past its right edge and one row below it: all three must be
  // ignored, since grid columns can fall outside the picture.
  BrightenPixel(s, -1, 0);
  BrightenPixel(s, 2, 1);
  BrightenPixel(s, 0, 2);
  EXPECT_EQ(s.image(), untouched);
}

TEST(GridColumn, OfferedRates) {
  for (const auto& r : test_support::offeredRates()) {
    std::vector<int> inside;
    // Only the upper bound is filtered, so a wrongly negative column would show up as a mismatch.
    // At 44100 Hz the lines stand about 11.61 columns apart, giving 0, 12, 23, 35.
    for (int i = 0; i < kGridLines; ++i)
      if (GridColumn(i, r.rate) < kSpectrogramWidth) inside.push_back(GridColumn(i, r.rate));
    EXPECT_EQ(inside, r.gridColumns) << r.rate;
  }
}

// A spectrogram image with the colour table of the colour bar.
class Spectrogram : public ::testing::Test {
 protected:
  Spectrogram() {
    Surface bar(kColourBarWidth, kColourBarHeight);
    DrawColorBar(bar);
    ReadColorTable(bar, table);
  }

  // Odd bins at the top level, even bins silent.
  static MagnitudeArray stripes() {
    MagnitudeArray m{};
    // Bin k is stored at index k - 1. The value 1000 still reaches level 255 at sensitivity 0.5,
    // as a product of 500 gives about 255.03.
    for (int k = 1; k <= kMagnitudeCount; ++k) m[k - 1] = k % 2 ? 1000.0f : 0.0f;
    return m;
  }

  static std::set<int> gridSet(uint32_t rate) {
    for (const auto& r : test_support::offeredRates())
      if (r.rate == rate) return {r.gridColumns.begin(), r.gridColumns.end()};
    // A rate outside the list yields an empty set, which the tests would read as a picture without
    // grid.
    return {};
  }

  // First start: a fresh image, cleared with the creation pen, then the grid.
  void firstStart(uint32_t rate) {
    WriteRow = 0;
    ClearSpectrogram(image);
    DrawGrid(image, rate);
  }

  Surface image{kSpectrogramWidth, kSpectrogramHeight};
  ColourTable table{};
  // Next row to paint; AddRow changes it in place, and it runs from 0 to the image height
  // inclusive.
  int32_t WriteRow = 0;
};

TEST_F(Spectrogram, FirstStartIsBlackWithGreyGridAndNoFrame) {
  for (const auto& r : test_support::offeredRates()) {
    image.reset();
    firstStart(r.rate);
    const std::set<int> grid = gridSet(r.rate);
    for (int y = 0; y < kSpectrogramHeight; ++y)
      for (int x = 0; x < kSpectrogramWidth; ++x)
        ASSERT_EQ(image.pixel(x, y), grid.count(x) ? kGrey : kBlack) << r.rate << " at " << x << "," << y;
    EXPECT_EQ(image.fontColour(), kWhite);
  }
}

TEST_F(Spectrogram, ResetAfterATickLeavesAWhiteFrame) {
  firstStart(44100);
  SetCursorPen(image);
  AddRow(image, WriteRow, stripes(), 0.5f, 44100, table);
  // The pen is still the white cursor pen here, and that is what turns the outline white.
  ClearSpectrogram(image);
  WriteRow = 0;
  DrawGrid(image, 44100);
  const std::set<int> grid = gridSet(44100);
  for (int y = 0; y < kSpectrogramHeight; ++y)
    for (int x = 0; x < kSpectrogramWidth; ++x) {
      // The frame is tested before the grid because it wins where they meet: column 0 is a grid
      // column, yet stays white.
      const bool frame = x == 0 || x == kSpectrogramWidth - 1 || y == 0 || y == kSpectrogramHeight - 1;
      ASSERT_EQ(image.pixel(x, y), frame ? kWhite : grid.count(x) ? kGrey : kBlack) << x << "," << y;
    }
}

TEST_F(Spectrogram, FirstTickPaintsRow0AndPutsTheCursorOnRow1) {
  firstStart(44100);
  const QImage before = image.image().copy();
  SetCursorPen(image);
  AddRow(image, WriteRow, stripes(), 1.0f, 44100, table);
  EXPECT_EQ(WriteRow, 1);

  const std::set<int> grid = gridSet(44100);
  // Column 0 is never painted by a row; its grey grid point is brightened to white.
  EXPECT_EQ(image.pixel(0, 0), kWhite);
  for (int x = 1; x < kSpectrogramWidth; ++x) {
    // Each bin covers two columns, 2k - 1 and 2k: columns 45 and 46 both show bin 23.
    const int bin = (x + 1) / 2;
    const Colour base = bin % 2 ? kTop : kBlack;
    // Painting replaces the old grey grid point, so the brightening has to follow it. Column 12
    // shows silent bin 6 and ends grey; column 46 shows loud bin 23 and ends bright red.
    const Colour want = grid.count(x) ? (bin % 2 ? kTopBright : kGrey) : base;
    EXPECT_EQ(image.pixel(x, 0), want) << x;
    EXPECT_EQ(image.pixel(x, 1), kWhite) << x;
  }
  for (int y = 2; y < kSpectrogramHeight; ++y)
    for (int x = 0; x < kSpectrogramWidth; ++x) ASSERT_EQ(image.pixel(x, y), fromQRgb(before.pixel(x, y)));
}

TEST_F(Spectrogram, WrapsAfterTheRowBelowTheImage) {
  // Also for a taller strip: the wrap follows the surface's own height.
  for (int height : {kSpectrogramHeight, 400}) {
    Surface strip(kSpectrogramWidth, height);
    ClearSpectrogram(strip);
    SetCursorPen(strip);
    const MagnitudeArray m = stripes();

    // Starting on the last row leaves the counter one past the image, with no cursor visible. A
    // full cycle therefore takes height + 1 ticks.
    int32_t row = height - 1;
    QImage before = strip.image().copy();
    AddRow(strip, row, m, 1.0f, 44100, table);
    EXPECT_EQ(row, height);
    for (int y = 0; y < height - 1; ++y)
      for (int x = 0; x < kSpectrogramWidth; ++x)
        ASSERT_EQ(strip.pixel(x, y), fromQRgb(before.pixel(x, y))) << height << ": " << x << "," << y;
    // Column 1 shows the loud bin 1 and is no grid column at 44100 Hz, so its colour is not
    // brightened.
    EXPECT_EQ(strip.pixel(1, height - 1), kTop);

    // The step from row `height` paints nothing but the cursor on row 0.
    before = strip.image().copy();
    AddRow(strip, row, m, 1.0f, 44100, table);
    EXPECT_EQ(row, 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < kSpectrogramWidth; ++x)
        ASSERT_EQ(strip.pixel(x, y), y == 0 ? kWhite : fromQRgb(before.pixel(x, y))) << height << ": " << x << "," << y;

    AddRow(strip, row, m, 1.0f, 44100, table);
    EXPECT_EQ(row, 1);
  }
}

TEST_F(Spectrogram, OnlyBins1To129ReachTheImage) {
  ClearSpectrogram(image);
  MagnitudeArray m{};
  m.fill(1000.0f);
  // PaintRow alone neither draws the cursor nor brightens the grid, so the neighbouring rows stay
  // black and every painted column has the plain top colour.
  PaintRow(image, 5, m, 1.0f, table);
  EXPECT_EQ(image.pixel(0, 5), kBlack);
  for (int x = 1; x < kSpectrogramWidth; ++x) EXPECT_EQ(image.pixel(x, 5), kTop) << x;
  for (int x = 0; x < kSpectrogramWidth; ++x) {
    EXPECT_EQ(image.pixel(x, 4), kBlack);
    EXPECT_EQ(image.pixel(x, 6), kBlack);
  }
}

TEST_F(Spectrogram, RateZeroHasNoGridAndStillPaintsRows) {
  // Column -1 lies outside the image, where BrightenPixel changes nothing.
  for (int i = 0; i < kGridLines; ++i) EXPECT_EQ(GridColumn(i, 0), -1);
  ClearSpectrogram(image);
  const QImage cleared = image.image().copy();
  DrawGrid(image, 0);
  EXPECT_EQ(image.image(), cleared);
  EXPECT_EQ(image.fontColour(), kWhite);
  BrightenGridRow(image, 3, 0);
  EXPECT_EQ(image.image(), cleared);

  SetCursorPen(image);
  WriteRow = 3;
  AddRow(image, WriteRow, stripes(), 1.0f, 0, table);
  EXPECT_EQ(WriteRow, 4);
  // With no grid line there is nothing to brighten in column 0, unlike in the first tick at 44100
  // Hz.
  EXPECT_EQ(image.pixel(0, 3), kBlack);
  for (int x = 1; x < kSpectrogramWidth; ++x) EXPECT_EQ(image.pixel(x, 3), ((x + 1) / 2) % 2 ? kTop : kBlack) << x;
  EXPECT_EQ(image.pixel(0, 4), kWhite);
}

TEST_F(Spectrogram, ShorterLabelLeavesNoTraceOfALongerOne) {
  firstStart(44100);
  const QImage before = image.image().copy();
  DrawColonyLabel(image, QStringLiteral("12345678"));
  const int labelEnd = 159 + image.textWidth(QStringLiteral("1"));
  bool longerShowed = false;
  for (int y = 215; y <= 227; ++y)
    for (int x = labelEnd; x < kSpectrogramWidth; ++x) longerShowed |= image.pixel(x, y) == kWhite;
  // Without ink beyond the short label's end, the check for leftovers below would prove nothing.
  ASSERT_TRUE(longerShowed);

  DrawColonyLabel(image, QStringLiteral("1"));
  int ink = 0;
  for (int y = 0; y < kSpectrogramHeight; ++y)
    for (int x = 0; x < kSpectrogramWidth; ++x) {
      const Colour c = image.pixel(x, y);
      if (y < 215 || y > 227 || x < 159) {
        ASSERT_EQ(c, fromQRgb(before.pixel(x, y))) << x << "," << y;
      } else if (x >= labelEnd) {
        ASSERT_EQ(c, kBlack) << x << "," << y;  // the spaces' cells, grid lines included
      } else {
        ASSERT_TRUE(c == kBlack || c == kWhite) << x << "," << y;
        ink += c == kWhite;
      }
    }
  // Guards against a label that only blanks its cells: the short text must leave white pixels of
  // its own.
  EXPECT_GT(ink, 5);
}

TEST_F(Spectrogram, RowsPaintOverTheLabel) {
  firstStart(44100);
  SetCursorPen(image);
  DrawColonyLabel(image, QStringLiteral("88"));
  MagnitudeArray m{};
  m.fill(1000.0f);
  // Row 220 runs through the label's rows, 215 to 227, so both its ink and its black cells must
  // vanish there.
  WriteRow = 220;
  AddRow(image, WriteRow, m, 1.0f, 44100, table);
  for (int x = 159; x < kSpectrogramWidth; ++x)
    EXPECT_EQ(image.pixel(x, 220), gridSet(44100).count(x) ? kTopBright : kTop) << x;
}

}  // namespace
}  // namespace vorblin
