#include "display/panels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorblin {
namespace {

constexpr Colour kFace = 0xC8D0D4;  // the window's face colour behind the panels

TEST(OscillogramRow, ListedSamples) {
  const std::pair<Sample, int> cases[] = {
      {0, 50},   {32767, 0}, {-32768, 100}, {16384, 25}, {8192, 38}, {-8192, 62}, {24576, 12},   {-24576, 88},
      {327, 50}, {328, 49},  {-327, 50},    {-328, 51},  {32441, 0}, {32440, 1},  {-32441, 100}, {-32440, 99},
  };
  for (auto [s, row] : cases) EXPECT_EQ(OscillogramRow(s), row) << s;
}

// Every sample: s * 50 / 32768 is exact in a double, and nearbyint rounds it
// to the nearest integer, ties to even, in the default rounding mode.
TEST(OscillogramRow, EverySampleIsTheNearestRowTiesToEven) {
  for (int s = -32768; s <= 32767; ++s)
    ASSERT_EQ(OscillogramRow(static_cast<Sample>(s)), 50 - static_cast<int>(std::nearbyint(s * 50 / 32768.0))) << s;
}

class Oscilloscope : public ::testing::Test {
 protected:
  // Column x (1..415) must be green but for the black rows of the trace.
  void expectColumn(int x, int top, int bottom) {
    for (int y = 0; y < kScopeHeight; ++y)
      EXPECT_EQ(scope.pixel(x, y), y >= top && y <= bottom ? kBlack : kGreen) << x << "," << y;
  }
  Surface scope{kPanelWidth, kScopeHeight, kFace};
  SampleBuffer buffer{};
};

TEST_F(Oscilloscope, SilenceIsALevelLineInRow50) {
  DrawOscillogram(scope, buffer);
  for (int y = 0; y < kScopeHeight; ++y) EXPECT_EQ(scope.pixel(0, y), kFace);
  for (int x = 1; x < kPanelWidth; ++x) expectColumn(x, 50, 50);
}

TEST_F(Oscilloscope, CellXIsPlottedInColumnXPlus1) {
  buffer[1] = 16384;    // row 25: the level first step, columns 1..2
  buffer[10] = -32768;  // row 100: the segment from column 10 runs down to row 99
  DrawOscillogram(scope, buffer);
  expectColumn(1, 25, 25);
  // From (2, 25) toward cell 2 at (3, 50): no gap, and then level again.
  EXPECT_EQ(scope.pixel(2, 25), kBlack);
  for (int y = 25; y <= 50; ++y) EXPECT_TRUE(scope.pixel(2, y) == kBlack || scope.pixel(3, y) == kBlack) << y;
  for (int x = 4; x < 10; ++x) expectColumn(x, 50, 50);
  // Segment (10, 50) -> (11, 100) leaves its end point out; row 100 is below
  // the panel, and the next segment starts there.
  for (int y = 50; y < 100; ++y) EXPECT_TRUE(scope.pixel(10, y) == kBlack || scope.pixel(11, y) == kBlack) << y;
  EXPECT_EQ(scope.pixel(10, 50), kBlack);
  EXPECT_EQ(scope.pixel(11, 99), kBlack);
  for (int y = 0; y < 50; ++y) EXPECT_EQ(scope.pixel(11, y), kGreen) << y;
}

TEST_F(Oscilloscope, RedrawRemovesThePreviousTraceAndIgnoresUnshownCells) {
  buffer.fill(20000);
  DrawOscillogram(scope, buffer);
  SampleBuffer silence{};
  silence[0] = 32767;                                    // cell 0 is never shown
  for (int i = 416; i < 1024; ++i) silence[i] = -32768;  // nor are cells past column 415
  DrawOscillogram(scope, silence);

  Surface fresh(kPanelWidth, kScopeHeight, kFace);
  DrawOscillogram(fresh, SampleBuffer{});
  EXPECT_EQ(scope.image(), fresh.image());
}

struct BarCase {
  float magnitude;
  int top;  // first black row of the bar; 85 for none
};

TEST(Spectrum, BarLengths) {
  const BarCase cases[] = {
      {0.0f, 85}, {0.5f, 85}, {0.6f, 84}, {1.0f, 84}, {1.5f, 82},  {2.5f, 82},
      {42.5f, 2}, {42.6f, 1}, {43.0f, 1}, {1e9f, 1},  {-3.0f, 85},
  };
  Surface panel(kPanelWidth, kSpectrumHeight, kFace);
  for (const BarCase& c : cases) {
    MagnitudeArray m{};
    m[9] = c.magnitude;  // bin 10, column 20
    DrawSpectrum(panel, m);
    for (int y = 0; y < kSpectrumHeight; ++y) {
      EXPECT_EQ(panel.pixel(20, y), y >= c.top ? kBlack : kGreen) << c.magnitude << " row " << y;
      EXPECT_EQ(panel.pixel(22, y), kGreen) << c.magnitude << " row " << y;
    }
  }
}

TEST(Spectrum, OnlyEvenColumnsOfBins1To207AreDrawn) {
  Surface panel(kPanelWidth, kSpectrumHeight, kFace);
  MagnitudeArray m{};
  m.fill(10.0f);  // bars of 20 rows: rows 66..84
  DrawSpectrum(panel, m);
  for (int x = 0; x < kPanelWidth; ++x)
    for (int y = 0; y < kSpectrumHeight; ++y) {
      const Colour want = (x % 2 || x == 0) ? kFace : (y >= 66 ? kBlack : kGreen);
      ASSERT_EQ(panel.pixel(x, y), want) << x << "," << y;
    }
  // A lower spectrum afterwards wipes the taller bars.
  m.fill(1.0f);
  DrawSpectrum(panel, m);
  EXPECT_EQ(panel.pixel(2, 66), kGreen);
  EXPECT_EQ(panel.pixel(414, 84), kBlack);
}

}  // namespace
}  // namespace vorblin
