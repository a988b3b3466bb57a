#include "summary/timeline.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageWriter>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "display/colour_scale.h"
#include "output/pending_output.h"

// The timeline in four steps: accumulate (TimelineRows: the sums of the rows
// that blocks reached), lay out (TimelineLayoutFor: margin, header, rows),
// paint (PaintTimeline: the rows, the header, the margin) and save
// (SaveTimelinePng: encoded, then written whole).

namespace vorblin {
namespace {

constexpr int kHeaderLines = 5;  // label; rate and span; sensitivity and row; zone; frequency figures
constexpr int kTickLength = 4;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// ---- Texts -----------------------------------------------------------------

QString floatText(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return QString::fromLatin1(buf, static_cast<int>(r.ptr - buf));
}

QString durationText(std::int64_t micros) {
  if (micros % (3600 * kMicrosPerSecond) == 0) return QString::number(micros / (3600 * kMicrosPerSecond)) + " h";
  if (micros % (60 * kMicrosPerSecond) == 0) return QString::number(micros / (60 * kMicrosPerSecond)) + " min";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(micros) / kMicrosPerSecond);
  return QString::fromLatin1(buf, static_cast<int>(r.ptr - buf)) + " s";
}

QString dateText(std::int64_t days) {
  const CivilDate d = CivilFromDays(days);
  return QStringLiteral("%1-%2-%3")
      .arg(static_cast<long long>(d.year), 4, 10, QChar('0'))
      .arg(d.month, 2, 10, QChar('0'))
      .arg(d.day, 2, 10, QChar('0'));
}

// "HH:MM" of a second of the day.
QString clockText(std::int64_t secondOfDay) {
  return QStringLiteral("%1:%2")
      .arg(secondOfDay / 3600, 2, 10, QChar('0'))
      .arg(secondOfDay / 60 % 60, 2, 10, QChar('0'));
}

// ---- Lay out ---------------------------------------------------------------

int marginWidth() {
  static const int width = [] {
    const Surface probe(1, 1);
    return probe.textWidth(QStringLiteral("0000-00-00")) + kTickLength + 4;
  }();
  return width;
}

// Throws SummaryUsageError unless firstRow..lastRow is 1 to kMaxTimelineRows rows.
void checkRowCount(std::int64_t firstRow, std::int64_t lastRow) {
  if (lastRow < firstRow) throw SummaryUsageError("the timeline has no rows");
  if (lastRow - firstRow + 1 > kMaxTimelineRows)
    throw SummaryUsageError("the timeline would have " + std::to_string(lastRow - firstRow + 1) + " rows, at most " +
                            std::to_string(kMaxTimelineRows) + ": give a longer --interval");
}

// ---- Paint -----------------------------------------------------------------

// Copies the first row of `from` into row y of `to`, starting at column x.
void copyRow(const Surface& from, QImage& to, int x, int y) {
  std::memcpy(reinterpret_cast<QRgb*>(to.scanLine(y)) + x, from.image().constScanLine(0),
              static_cast<std::size_t>(from.width()) * sizeof(QRgb));
}

// Copies all of `from` into `to` with its top-left at (x, y), clipped.
void copySurface(const Surface& from, QImage& to, int x, int y) {
  for (int r = 0; r < from.height() && y + r < to.height(); ++r) {
    if (y + r < 0) continue;
    const int w = std::min(from.width(), to.width() - x);
    std::memcpy(reinterpret_cast<QRgb*>(to.scanLine(y + r)) + x, from.image().constScanLine(r),
                static_cast<std::size_t>(w) * sizeof(QRgb));
  }
}

// A white picture of the layout's size.
QImage blankPicture(const TimelineLayout& layout) {
  QImage picture(layout.width(), layout.height(), QImage::Format_RGB32);
  if (picture.isNull()) throw std::bad_alloc();
  picture.fill(toQRgb(kWhite));
  return picture;
}

// Rows firstRow..lastRow, each the mean of its blocks or kGapColour.
void paintRows(QImage& picture, const TimelineRows& rows, const TimelineSettings& settings,
               const TimelineLayout& layout, std::int64_t firstRow, std::int64_t lastRow) {
  const ColourTable table = WindowColourTable();
  // Each row is painted on a one-row image cleared and gridded as a fresh
  // spectrogram; PaintRow rewrites columns 1..258 every time, and column 0
  // (the 0 Hz grid column) is white from its first brightening on.
  Surface row(kSpectrogramWidth, 1);
  ClearSpectrogram(row);
  DrawGrid(row, settings.sampleRate);
  Surface gap(kSpectrogramWidth, 1, kGapColour);
  MagnitudeArray mean{};
  for (std::int64_t r = firstRow; r <= lastRow; ++r) {
    const int y = layout.headerHeight + static_cast<int>(r - firstRow);
    if (rows.rowMean(r, mean)) {
      PaintRow(row, 0, mean, settings.sensitivity, table);
      BrightenGridRow(row, 0, settings.sampleRate);
      copyRow(row, picture, layout.marginWidth, y);
    } else {
      copyRow(gap, picture, layout.marginWidth, y);
    }
  }
}

// The frequency span of a row: bins 1..129.
double topHzOf(const TimelineSettings& s) {
  return static_cast<double>(kTimelineBins) * s.sampleRate / kTransformLength;
}

// The header's four lines of text: label; rate, span and grid; sensitivity
// and row length; zone.
void drawHeaderText(Surface& header, const TimelineSettings& s) {
  const int line = Surface::kLineHeight;
  header.textOut(2, 1, s.label.isEmpty() ? QStringLiteral("(no colony label)") : s.label);
  header.textOut(2, 1 + line,
                 QStringLiteral("%1 Hz, 0-%2 Hz, grid 250 Hz")
                     .arg(s.sampleRate)
                     .arg(static_cast<long long>(std::floor(topHzOf(s)))));
  header.textOut(2, 1 + 2 * line,
                 QStringLiteral("sensitivity %1, row %2").arg(floatText(s.sensitivity), durationText(s.rowMicros)));
  header.textOut(2, 1 + 3 * line, QStringLiteral("times: ") + QString::fromUtf8(s.zone.id()));
}

// The step of the frequency figures: every kHz, or finer when the picture
// spans less (at most six figures).
int frequencyStep(double topHz) {
  for (int candidate : {50, 100, 250, 500, 1000, 2000, 5000})
    if (topHz / candidate <= 6) return candidate;
  return 5000;
}

// Frequency figures over their columns (as many as fit), with a tick under
// each at the header's foot.
void drawFrequencyFigures(Surface& header, const TimelineSettings& s, int margin, int pictureWidth) {
  const int figuresTop = 1 + 4 * Surface::kLineHeight;
  const int step = frequencyStep(topHzOf(s));
  int nextFree = 0;
  for (int hz = 0; s.sampleRate != 0; hz += step) {
    const double col = 2048.0 * hz / s.sampleRate;
    if (col > kSpectrogramWidth - 1) break;
    const int x = margin + static_cast<int>(std::nearbyint(col));
    const QString text = hz == 0        ? QStringLiteral("0 Hz")
                         : step >= 1000 ? QStringLiteral("%1k").arg(hz / 1000)
                                        : QString::number(hz);
    const int w = header.textWidth(text);
    const int left = std::min(x, pictureWidth - w);
    if (left >= nextFree) {
      header.textOut(left, figuresTop, text);
      nextFree = left + w + 4;
    }
    header.moveTo(x, header.height() - kTickLength);
    header.lineTo(x, header.height());
  }
}

void drawHeader(QImage& picture, const TimelineSettings& s, int margin, int headerHeight) {
  Surface header(picture.width(), headerHeight);
  drawHeaderText(header, s);
  drawFrequencyFigures(header, s, margin, picture.width());
  copySurface(header, picture, 0, 0);
}

// What the margin shows beside one row.
struct RowMarks {
  bool tick = false;  // a tick at the row
  QString first;      // the text at the row (date or hour), empty for none
  QString second;     // the text one line below it (the first row's clock time)
};

// How the margin marks hours at a row length: ticks at every hour, and hour
// figures every `figureStep` hours (0: none) so that they do not overlap.
struct HourMarks {
  int figureStep = 0;
  bool everyHourTick = false;
};

HourMarks hourMarksFor(std::int64_t rowMicros) {
  const double rowsPerHour = 3600.0 * kMicrosPerSecond / static_cast<double>(rowMicros);
  HourMarks marks;
  for (int step : {1, 2, 3, 4, 6, 12})
    if (step * rowsPerHour >= Surface::kLineHeight + 1) {
      marks.figureStep = step;
      break;
    }
  marks.everyHourTick = rowsPerHour >= 2;
  return marks;
}

// The marks of row r, in the zone of the settings: the date at midnight and
// at the first row (with its clock time under it unless that is midnight),
// the hour at whole hours.
RowMarks marksOfRow(std::int64_t r, bool first, const TimelineSettings& s, const HourMarks& hours) {
  const std::int64_t startSec = FloorDiv(r * s.rowMicros, kMicrosPerSecond);
  const std::int64_t endSec = FloorDiv((r + 1) * s.rowMicros - 1, kMicrosPerSecond);  // last second in the row
  const int offset = s.zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(startSec, QTimeZone::utc()));
  const std::int64_t localStart = startSec + offset, localEnd = endSec + offset;
  // The first whole local hour at or after the row's start, if the row holds it.
  const std::int64_t hourMark = FloorDiv(localStart + 3599, 3600) * 3600;
  const bool holdsHour = hourMark <= localEnd;
  RowMarks marks;
  if (!holdsHour && !first) return marks;
  const std::int64_t when = holdsHour ? hourMark : localStart;
  const int hour = static_cast<int>(FloorMod(when, 86400) / 3600);
  const bool midnight = holdsHour && hour == 0;
  const bool hourFigure = holdsHour && hours.figureStep && hour % hours.figureStep == 0;
  marks.tick = holdsHour && (hours.everyHourTick || hourFigure || hour == 0);
  if (first || midnight) {
    marks.first = dateText(FloorDiv(when, 86400));
    if (first && !midnight) marks.second = clockText(FloorMod(when, 86400));
  } else if (hourFigure) {
    marks.first = QStringLiteral("%1:00").arg(hour, 2, 10, QChar('0'));
  }
  return marks;
}

// Dates and hours left of rows firstRow..lastRow, as many as fit without
// overlapping.
void drawMargin(QImage& picture, const TimelineSettings& s, std::int64_t firstRow, std::int64_t lastRow, int margin,
                int top) {
  const HourMarks hours = hourMarksFor(s.rowMicros);
  Surface label(margin - kTickLength - 1, Surface::kLineHeight);
  std::int64_t nextFree = 0;  // first pixel row below the last figure
  const auto put = [&](std::int64_t y, const QString& text) {
    if (y < nextFree) return;
    label.reset();
    label.textOut(1, 0, text);
    copySurface(label, picture, 0, static_cast<int>(y));
    nextFree = y + Surface::kLineHeight + 1;
  };
  const auto tick = [&](std::int64_t y) {
    auto* line = reinterpret_cast<QRgb*>(picture.scanLine(static_cast<int>(y)));
    for (int x = margin - kTickLength; x < margin; ++x) line[x] = qRgb(0, 0, 0);
  };
  for (std::int64_t r = firstRow; r <= lastRow; ++r) {
    const std::int64_t y = top + (r - firstRow);
    const RowMarks marks = marksOfRow(r, r == firstRow, s, hours);
    if (marks.tick) tick(y);
    if (!marks.first.isEmpty()) put(y, marks.first);
    if (!marks.second.isEmpty()) put(y + Surface::kLineHeight + 1, marks.second);
  }
}

// ---- Save ------------------------------------------------------------------

// `image` as PNG bytes, in memory (a day is some 20 KB). Throws WriteError.
QByteArray encodePng(const QImage& image, const std::string& path) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  writer.setQuality(80);  // zlib's fastest level, as for the strip
  if (!writer.write(image)) throw WriteError("cannot write " + path + ": " + writer.errorString().toStdString());
  return png;
}

}  // namespace

// ---- Accumulate ------------------------------------------------------------

struct TimelineRows::Row {
  RowSums sum{};
  std::int64_t blocks = 0;
};

std::int64_t TimelineRowMicros(double intervalSeconds) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(intervalSeconds * kMicrosPerSecond)));
}

TimelineRows::TimelineRows(std::int64_t rowMicros) : rowMicros_(std::max<std::int64_t>(1, rowMicros)) {}
TimelineRows::~TimelineRows() = default;
TimelineRows::TimelineRows(TimelineRows&&) noexcept = default;
TimelineRows& TimelineRows::operator=(TimelineRows&&) noexcept = default;

std::int64_t TimelineRows::rowOf(UtcMicros t) const { return FloorDiv(t, rowMicros_); }

void TimelineRows::addBlock(UtcMicros start, const MagnitudeArray& magnitude) {
  const std::int64_t index = rowOf(start);
  if (!last_ || lastIndex_ != index) {
    auto& slot = rows_[index];
    if (!slot) slot = std::make_unique<Row>();
    last_ = slot.get();
    lastIndex_ = index;
  }
  for (int k = 0; k < kTimelineBins; ++k)
    last_->sum[static_cast<std::size_t>(k)] += magnitude[static_cast<std::size_t>(k)];
  ++last_->blocks;
}

void TimelineRows::merge(const TimelineRows& other) {
  for (const auto& [index, row] : other.rows_) addRow(index, row->sum, row->blocks);
}

void TimelineRows::addRow(std::int64_t row, const RowSums& sums, std::int64_t blocks) {
  auto& slot = rows_[row];
  if (!slot) slot = std::make_unique<Row>();
  for (int k = 0; k < kTimelineBins; ++k) slot->sum[static_cast<std::size_t>(k)] += sums[static_cast<std::size_t>(k)];
  slot->blocks += blocks;
  last_ = nullptr;
}

bool TimelineRows::rowSums(std::int64_t row, RowSums& sums, std::int64_t& blocks) const {
  const auto it = rows_.find(row);
  if (it == rows_.end() || it->second->blocks == 0) return false;
  sums = it->second->sum;
  blocks = it->second->blocks;
  return true;
}

std::int64_t TimelineRows::firstRow() const { return rows_.begin()->first; }
std::int64_t TimelineRows::lastRow() const { return rows_.rbegin()->first; }

bool TimelineRows::rowMean(std::int64_t row, MagnitudeArray& out) const {
  const auto it = rows_.find(row);
  if (it == rows_.end() || it->second->blocks == 0) return false;
  out.fill(0.0f);
  const double n = static_cast<double>(it->second->blocks);
  for (int k = 0; k < kTimelineBins; ++k)
    out[static_cast<std::size_t>(k)] = static_cast<float>(it->second->sum[static_cast<std::size_t>(k)] / n);
  return true;
}

std::int64_t TimelineRows::rowBlocks(std::int64_t row) const {
  const auto it = rows_.find(row);
  return it == rows_.end() ? 0 : it->second->blocks;
}

// ---- Lay out, paint, save --------------------------------------------------

TimelineLayout TimelineLayoutFor(std::int64_t firstRow, std::int64_t lastRow) {
  TimelineLayout layout;
  layout.marginWidth = marginWidth();
  layout.headerHeight = kHeaderLines * Surface::kLineHeight + 2 + kTickLength;
  layout.rows = std::max<std::int64_t>(0, lastRow - firstRow + 1);
  return layout;
}

QImage PaintTimeline(const TimelineRows& rows, const TimelineSettings& settings, std::int64_t firstRow,
                     std::int64_t lastRow) {
  checkRowCount(firstRow, lastRow);
  const TimelineLayout layout = TimelineLayoutFor(firstRow, lastRow);
  QImage picture = blankPicture(layout);
  paintRows(picture, rows, settings, layout, firstRow, lastRow);
  drawHeader(picture, settings, layout.marginWidth, layout.headerHeight);
  drawMargin(picture, settings, firstRow, lastRow, layout.marginWidth, layout.headerHeight);
  return picture;
}

void SaveTimelinePng(const QImage& image, const std::string& path) {
  // Encoded in memory, so that every write error is the facility's to see:
  // the picture is written, synced, and only then takes the earlier one's
  // place.
  const QByteArray png = encodePng(image, path);
  WriteFileWhole(path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
}

}  // namespace vorblin
