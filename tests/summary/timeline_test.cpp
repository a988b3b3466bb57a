// The timeline: rows on a true clock axis, the mean of each row's blocks in
// the spectrogram's colours, grey where nothing was recorded, and the date
// and hour marks of the margin in the chosen zone.
#include <gtest/gtest.h>

#include "display/colour_scale.h"
#include "display/waterfall.h"
#include "summary/start_time.h"
#include "summary/timeline.h"

namespace vorblin {
namespace {

constexpr UtcMicros kMinute = 60'000'000;
constexpr UtcMicros kT0 = 1629183600'000000;  // 2021-08-17T07:00:00Z

MagnitudeArray OneBin(int bin, float value) {
  MagnitudeArray m{};
  m[static_cast<std::size_t>(bin - 1)] = value;
  return m;
}

ColourTable WindowColours() {
  Surface bar(kColourBarWidth, kColourBarHeight);
  ColourTable table{};
  DrawColorBar(bar);
  ReadColorTable(bar, table);
  return table;
}

TEST(Timeline, RowsSitOnTheClockAndGapsAreGrey) {
  const std::uint32_t rate = 44100;
  TimelineRows a(kMinute), b(kMinute);
  // Source a: 07:00 holds bin 20 at 100 in every block; 07:01 alternates 100
  // and 300 (mean 200); its last block starts a microsecond before 07:02 and
  // still belongs to 07:01.
  for (int i = 0; i < 10; ++i) a.addBlock(kT0 + i * 1'000'000, OneBin(20, 100));
  for (int i = 0; i < 9; ++i) a.addBlock(kT0 + kMinute + i * 1'000'000, OneBin(20, i % 2 ? 300.0f : 100.0f));
  a.addBlock(kT0 + 2 * kMinute - 1, OneBin(20, 300));
  // Source b: 07:05, bin 40 at 50.
  b.addBlock(kT0 + 5 * kMinute + 30'000'000, OneBin(40, 50));
  TimelineRows all(kMinute);
  all.merge(a);
  all.merge(b);
  ASSERT_EQ(all.firstRow(), all.rowOf(kT0));
  ASSERT_EQ(all.lastRow(), all.rowOf(kT0) + 5);
  EXPECT_EQ(all.rowBlocks(all.firstRow() + 1), 10);

  TimelineSettings s;
  s.sampleRate = rate;
  s.rowMicros = kMinute;
  const QImage pic = PaintTimeline(all, s, all.firstRow(), all.lastRow());
  const TimelineLayout layout = TimelineLayoutFor(all.firstRow(), all.lastRow());
  ASSERT_EQ(pic.width(), layout.width());
  ASSERT_EQ(pic.height(), layout.height());
  const ColourTable table = WindowColours();
  const auto at = [&](int column, int row) {
    return fromQRgb(pic.pixel(layout.marginWidth + column, layout.headerHeight + row));
  };
  // Bin k paints columns 2k - 1 and 2k; 39, 40, 79 and 80 are no grid columns at 44100 Hz.
  EXPECT_EQ(at(39, 0), table[static_cast<std::size_t>(SpectrogramLevel(100, 0.5f))]);
  EXPECT_EQ(at(40, 1), table[static_cast<std::size_t>(SpectrogramLevel(200, 0.5f))]);
  EXPECT_EQ(at(79, 5), table[static_cast<std::size_t>(SpectrogramLevel(50, 0.5f))]);
  EXPECT_EQ(at(39, 5), kBlack);  // level 0
  // A grid column is brightened on data rows.
  EXPECT_EQ(at(GridColumn(1, rate), 0), 0x808080u);
  // 07:02 to 07:04: nothing recorded, grey across, no grid, no level.
  for (int row = 2; row <= 4; ++row)
    for (int x = 0; x < kSpectrogramWidth; ++x) ASSERT_EQ(at(x, row), kGapColour) << x << "," << row;
  for (int row : {0, 1, 5})
    for (int x = 0; x < kSpectrogramWidth; ++x) ASSERT_NE(at(x, row), kGapColour) << x << "," << row;
}

// Ticks at whole hours, the date at midnight: local midnight in Prague in
// August is 22:00 UTC.
TEST(Timeline, MarginMarksHoursAndDatesInTheZone) {
  TimelineRows rows(kMinute);
  const UtcMicros from = 1629147600'000000;  // 2021-08-16T21:00:00Z
  rows.addBlock(from, OneBin(10, 100));
  rows.addBlock(from + 240 * kMinute, OneBin(10, 100));  // 01:00Z
  const TimelineLayout layout = TimelineLayoutFor(rows.firstRow(), rows.lastRow());

  const auto wideText = [&](const QImage& pic, int row) {
    // A date is about twice as wide as an hour ("2021-08-17" against "23:00").
    for (int y = layout.headerHeight + row; y < layout.headerHeight + row + Surface::kLineHeight; ++y)
      for (int x = layout.marginWidth * 3 / 4 - 8; x < layout.marginWidth - 5; ++x)
        if (pic.pixel(x, y) != qRgb(255, 255, 255)) return true;
    return false;
  };
  for (const char* zoneName : {"Europe/Prague", "UTC"}) {
    SCOPED_TRACE(zoneName);
    TimelineSettings s;
    s.rowMicros = kMinute;
    s.zone = ParseTimeZone(zoneName);
    const QImage pic = PaintTimeline(rows, s, rows.firstRow(), rows.lastRow());
    for (int row = 0; row <= 240; ++row) {
      const bool tick = pic.pixel(layout.marginWidth - 1, layout.headerHeight + row) == qRgb(0, 0, 0);
      EXPECT_EQ(tick, row % 60 == 0) << row;
    }
    const int midnight = std::string(zoneName) == "UTC" ? 180 : 60;
    EXPECT_TRUE(wideText(pic, midnight));
    EXPECT_FALSE(wideText(pic, midnight == 60 ? 180 : 60));
  }
}

TEST(Timeline, RefusesMoreRowsThanAPictureHolds) {
  TimelineRows rows(1'000'000);
  rows.addBlock(0, MagnitudeArray{});
  rows.addBlock(kMaxTimelineRows * 1'000'000, MagnitudeArray{});
  EXPECT_THROW(PaintTimeline(rows, TimelineSettings{}, rows.firstRow(), rows.lastRow()), SummaryUsageError);
}

}  // namespace
}  // namespace vorblin
