#pragma once
// The timeline: recordings over hours or days on one picture, time running
// down a true clock axis, one row per interval of clock time.
//
// Rows are aligned to whole multiples of the row length since
// 1970-01-01T00:00:00Z, so every source puts a given moment into the same
// row. A block belongs to the row in which it starts. Each row shows the mean
// of the magnitudes of its blocks, painted as the spectrogram paints a row
// (same level formula, sensitivity, colour table and grid); a row that no
// block reached is kGapColour, across its whole width.
//
// The picture, top to bottom: a header (colony label; rate, frequency span,
// grid and sensitivity; row length and zone), then the rows. Left of the rows
// a margin carries the date at every midnight and at the first row, and the
// hour at whole hours (as many as fit), in the given zone.
//
// Sources are fed block by block into TimelineRows; one TimelineRows per
// source can be merged in a fixed order, so the picture does not depend on
// which source was analysed first.

#include <QImage>
#include <QString>
#include <QTimeZone>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "analysis/block_analysis.h"
#include "display/waterfall.h"
#include "platform/surface.h"
#include "summary/bands.h"

namespace vorblin {

inline constexpr Colour kGapColour = 0xA0A0A0;  // no painted level or grid point has this colour
// Bins that land in the 259 columns of a row (bins 1..129).
inline constexpr int kTimelineBins = (kSpectrogramWidth - 1) / 2;

// The most rows one picture may have (PNG readers refuse more than a million).
inline constexpr std::int64_t kMaxTimelineRows = 1'000'000;

// Where things are on the picture.
struct TimelineLayout {
  int marginWidth = 0;   // the rows start at this column
  int headerHeight = 0;  // the first row is at this pixel row
  std::int64_t rows = 0;
  int width() const { return marginWidth + kSpectrogramWidth; }
  int height() const { return headerHeight + static_cast<int>(rows); }
};

struct TimelineSettings {
  std::uint32_t sampleRate = 44100;
  float sensitivity = 0.5f;
  std::int64_t rowMicros = 1'000'000;  // clock time of one row
  QString label;                       // the colony label, may be empty
  QTimeZone zone = QTimeZone::utc();   // of the margin's dates and hours
};

// The row length for an --interval value: seconds in whole microseconds,
// at least one.
std::int64_t TimelineRowMicros(double intervalSeconds);

// Sums of the magnitudes (bins 1..129) and block counts of the rows that
// blocks reached; about 1 KB a row.
class TimelineRows {
 public:
  explicit TimelineRows(std::int64_t rowMicros);
  ~TimelineRows();
  TimelineRows(TimelineRows&&) noexcept;
  TimelineRows& operator=(TimelineRows&&) noexcept;

  std::int64_t rowMicros() const { return rowMicros_; }
  // The row that holds moment t (floor division).
  std::int64_t rowOf(UtcMicros t) const;

  // Adds one block that starts at `start`.
  void addBlock(UtcMicros start, const MagnitudeArray& magnitude);
  // Adds every row of `other` (same row length) to this one's sums.
  void merge(const TimelineRows& other);

  bool empty() const { return rows_.empty(); }
  // First and last row that holds blocks; needs !empty().
  std::int64_t firstRow() const;
  std::int64_t lastRow() const;
  // The mean magnitude per bin of row `row` (sum / blocks, as float; bins
  // beyond 129 are 0); false for a row without blocks.
  bool rowMean(std::int64_t row, MagnitudeArray& out) const;
  std::int64_t rowBlocks(std::int64_t row) const;

  // A row's sums of the magnitudes of bins 1..129 over its blocks.
  using RowSums = std::array<double, kTimelineBins>;
  // Adds `blocks` blocks whose magnitudes add up to `sums` to row `row` (what
  // addBlock would have added for them one by one, as merge() does).
  void addRow(std::int64_t row, const RowSums& sums, std::int64_t blocks);
  // The sums and block count of row `row`; false for a row without blocks.
  bool rowSums(std::int64_t row, RowSums& sums, std::int64_t& blocks) const;

 private:
  struct Row;
  std::int64_t rowMicros_;
  std::map<std::int64_t, std::unique_ptr<Row>> rows_;
  Row* last_ = nullptr;
  std::int64_t lastIndex_ = 0;
};

// The layout of a picture of rows firstRow..lastRow.
TimelineLayout TimelineLayoutFor(std::int64_t firstRow, std::int64_t lastRow);

// Paints rows firstRow..lastRow (absolute row numbers, see rowOf) with the
// header and margin. Throws SummaryUsageError when that is more than
// kMaxTimelineRows rows.
QImage PaintTimeline(const TimelineRows& rows, const TimelineSettings& settings, std::int64_t firstRow,
                     std::int64_t lastRow);

// Writes `image` as a PNG that appears whole or not at all (a killed process
// leaves nothing behind). Throws WriteError.
void SaveTimelinePng(const QImage& image, const std::string& path);

}  // namespace vorblin
