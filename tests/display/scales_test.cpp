#include "display/scales.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "display/waterfall.h"
#include "support/offered_rates.h"

namespace vorblin {
namespace {

struct TimeTicks {
  uint32_t rate;
  std::vector<int> rows;
};

// Rows of the ticks inside 229 rows. Eight of them lie on an exact half and
// land by the extended-precision quotient: 187.5 -> 187 at 48000 and 6000 Hz,
// 188 at 32000, 16000 and 8000 Hz; 62.5 -> 63 at 32000, 16000 and 8000 Hz.
const TimeTicks kTimeTicks[] = {
    {48000, {0, 47, 94, 141, 187}},
    {44100, {0, 43, 86, 129, 172, 215}},
    {32075, {0, 31, 63, 94, 125, 157, 188, 219}},
    {32000, {0, 31, 63, 94, 125, 156, 188, 219}},
    {22050, {0, 22, 43, 65, 86, 108, 129, 151, 172, 194, 215}},
    {16000, {0, 16, 31, 47, 63, 78, 94, 109, 125, 141, 156, 172, 188, 203, 219}},
    {11025, {0, 11, 22, 32, 43, 54, 65, 75, 86, 97, 108, 118, 129, 140, 151, 161, 172, 183, 194, 205, 215, 226}},
    {8000, {0,   8,   16,  23,  31,  39,  47,  55,  63,  70,  78,  86,  94,  102, 109,
            117, 125, 133, 141, 148, 156, 164, 172, 180, 188, 195, 203, 211, 219, 227}},
    {6000, {0,   6,   12,  18,  23,  29,  35,  41,  47,  53,  59,  64,  70,  76,  82,  88,  94,  100, 105, 111,
            117, 123, 129, 135, 141, 146, 152, 158, 164, 170, 176, 182, 187, 193, 199, 205, 211, 217, 223}},
};

TEST(TimeScale, TickRowsPerRate) {
  Surface scale(kTimeScaleWidth, kSpectrogramHeight);
  for (const TimeTicks& t : kTimeTicks) {
    DrawTimeScale(scale, t.rate);
    const std::set<int> rows(t.rows.begin(), t.rows.end());
    for (int y = 0; y < kSpectrogramHeight; ++y)
      for (int x = 0; x < kTimeScaleWidth; ++x)
        ASSERT_EQ(scale.pixel(x, y), x >= 4 && rows.count(y) ? kBlack : kWhite) << t.rate << " at " << x << "," << y;
  }
}

struct Figure {
  int value, column;  // the figure and the column where its text cell starts
};

struct FrequencyTicks {
  uint32_t rate;
  std::vector<Figure> figures;
};

const FrequencyTicks kFrequencyTicks[] = {
    {48000, {{0, 4}, {1000, 47}, {2000, 89}, {3000, 132}, {4000, 175}, {5000, 217}, {6000, 260}}},
    {44100, {{0, 4}, {1000, 50}, {2000, 97}, {3000, 143}, {4000, 190}, {5000, 236}}},
    {32075, {{0, 4}, {1000, 68}, {2000, 132}, {3000, 196}, {4000, 259}}},
    {32000, {{0, 4}, {1000, 68}, {2000, 132}, {3000, 196}, {4000, 260}}},
    {22050, {{0, 4}, {500, 50}, {1000, 97}, {1500, 143}, {2000, 190}, {2500, 236}}},
    {16000,
     {{0, 4}, {250, 36}, {500, 68}, {750, 100}, {1000, 132}, {1250, 164}, {1500, 196}, {1750, 228}, {2000, 260}}},
    {11025, {{0, 4}, {250, 50}, {500, 97}, {750, 143}, {1000, 190}, {1250, 236}}},
    {8000, {{0, 4}, {250, 68}, {500, 132}, {750, 196}, {1000, 260}}},
    {6000, {{0, 4}, {250, 89}, {500, 175}, {750, 260}}},
};

std::vector<int> blackColumnsOfRow(const Surface& s, int y) {
  std::vector<int> out;
  for (int x = 0; x < s.width(); ++x)
    if (s.pixel(x, y) == kBlack) out.push_back(x);
  return out;
}

TEST(FrequencyScale, TicksAndFiguresPerRate) {
  Surface scale(kFrequencyScaleWidth, kFrequencyScaleHeight);
  for (const FrequencyTicks& t : kFrequencyTicks) {
    SCOPED_TRACE(t.rate);
    DrawFrequencyScale(scale, t.rate);

    // Short ticks: two pixels right of each grid column of the spectrogram.
    std::vector<int> shortTicks;
    for (const auto& r : test_support::offeredRates())
      if (r.rate == t.rate)
        for (int x : r.gridColumns) shortTicks.push_back(x + 2 + 6);
    EXPECT_EQ(blackColumnsOfRow(scale, 0), shortTicks);
    EXPECT_EQ(blackColumnsOfRow(scale, 1), shortTicks);

    // Long ticks stand four columns right of their figure's cell.
    std::vector<int> longTicks;
    for (const Figure& f : t.figures)
      if (f.column + 4 < kFrequencyScaleWidth) longTicks.push_back(f.column + 4);
    EXPECT_EQ(blackColumnsOfRow(scale, 2), longTicks);
    EXPECT_EQ(blackColumnsOfRow(scale, 3), longTicks);

    for (const Figure& f : t.figures) {
      const int c = f.column;
      // The cell's white top rows cover the lower end of the figure's tick.
      if (c + 4 < kFrequencyScaleWidth) {
        EXPECT_EQ(scale.pixel(c + 4, 4), kWhite) << f.value;
        EXPECT_EQ(scale.pixel(c + 4, 5), kWhite) << f.value;
      }
      // The figure's ink begins within three columns of the cell and not
      // before it.
      auto inkInColumns = [&](int from, int to) {
        for (int x = from; x <= to; ++x)
          for (int y = 6; y < kFrequencyScaleHeight; ++y)
            if (scale.pixel(x, y) == kBlack) return true;
        return false;
      };
      EXPECT_FALSE(inkInColumns(c - 3, c - 1)) << f.value;
      EXPECT_TRUE(inkInColumns(c, c + 3)) << f.value;

      // The figure itself: the same ink as the text drawn alone.
      Surface alone(kFrequencyScaleWidth, kFrequencyScaleHeight);
      const QString text = QString::number(f.value);
      alone.textOut(c, 4, text);
      for (int x = c; x < c + alone.textWidth(text); ++x)
        for (int y = 6; y < kFrequencyScaleHeight; ++y)
          ASSERT_EQ(scale.pixel(x, y), alone.pixel(x, y)) << f.value << " at " << x << "," << y;
    }
  }
}

TEST(FrequencyScale, RateBandsDecideTheNumberedStep) {
  // The second numbered tick: 250 Hz below 20000, 500 Hz to 29999, 1000 Hz above.
  const std::pair<uint32_t, int> cases[] = {{19999, 34}, {20000, 59}, {29999, 42}, {30000, 76}};
  Surface scale(kFrequencyScaleWidth, kFrequencyScaleHeight);
  for (auto [rate, column] : cases) {
    DrawFrequencyScale(scale, rate);
    const std::vector<int> ticks = blackColumnsOfRow(scale, 3);
    ASSERT_GE(ticks.size(), 2u) << rate;
    EXPECT_EQ(ticks[0], 8) << rate;
    EXPECT_EQ(ticks[1], column) << rate;
  }
}

TEST(Scales, RedrawLeavesNothingOfTheOldRate) {
  Surface time(kTimeScaleWidth, kSpectrogramHeight), freq(kFrequencyScaleWidth, kFrequencyScaleHeight);
  Surface freshTime(kTimeScaleWidth, kSpectrogramHeight), freshFreq(kFrequencyScaleWidth, kFrequencyScaleHeight);
  DrawTimeScale(time, 6000);
  DrawFrequencyScale(freq, 6000);
  time.setPenColour(kRed);
  freq.setBrushColour(kGreen);
  freq.setFontColour(kRed);
  DrawTimeScale(time, 48000);
  DrawFrequencyScale(freq, 48000);
  DrawTimeScale(freshTime, 48000);
  DrawFrequencyScale(freshFreq, 48000);
  EXPECT_EQ(time.image(), freshTime.image());
  EXPECT_EQ(freq.image(), freshFreq.image());
}

TEST(Scales, ExtremeRatesKeepEveryTickAtTheStart) {
  // The rate box is editable: at 1 Hz every later tick lies far off the
  // picture, at the largest rate they all fall on the first one.
  for (uint32_t rate : {1u, 4294967295u}) {
    Surface time(kTimeScaleWidth, kSpectrogramHeight), freq(kFrequencyScaleWidth, kFrequencyScaleHeight);
    DrawTimeScale(time, rate);
    DrawFrequencyScale(freq, rate);
    for (int y = 0; y < kSpectrogramHeight; ++y) EXPECT_EQ(time.pixel(4, y), y == 0 ? kBlack : kWhite) << rate;
    EXPECT_EQ(blackColumnsOfRow(freq, 0), std::vector<int>{8}) << rate;
    EXPECT_EQ(blackColumnsOfRow(freq, 3), std::vector<int>{8}) << rate;
  }
}

TEST(Scales, RateZeroLeavesAFreshWhitePicture) {
  Surface time(kTimeScaleWidth, kSpectrogramHeight), freq(kFrequencyScaleWidth, kFrequencyScaleHeight);
  DrawTimeScale(time, 8000);
  DrawFrequencyScale(freq, 8000);
  DrawTimeScale(time, 0);
  DrawFrequencyScale(freq, 0);
  Surface white(kTimeScaleWidth, kSpectrogramHeight), whiteFreq(kFrequencyScaleWidth, kFrequencyScaleHeight);
  EXPECT_EQ(time.image(), white.image());
  EXPECT_EQ(freq.image(), whiteFreq.image());
}

}  // namespace
}  // namespace vorblin
