#include "summary/timeline.h"

#include <QDateTime>
#include <QBuffer>
#include <QImageWriter>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "display/colour_scale.h"
#include "output/pending_output.h"

namespace vorblin {
namespace {

constexpr int kHeaderLines = 5;  // label; rate and span; sensitivity and row; zone; frequency figures
constexpr int kTickLength = 4;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

int marginWidth() {
  static const int width = [] {
    const Surface probe(1, 1);
    return probe.textWidth(QStringLiteral("0000-00-00")) + kTickLength + 4;
  }();
  return width;
}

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

void drawHeader(QImage& picture, const TimelineSettings& s, int margin, int headerHeight) {
  Surface header(picture.width(), headerHeight);
  const int line = Surface::kLineHeight;
  header.textOut(2, 1, s.label.isEmpty() ? QStringLiteral("(no colony label)") : s.label);
  const double topHz = static_cast<double>(kTimelineBins) * s.sampleRate / kTransformLength;
  header.textOut(2, 1 + line,
                 QStringLiteral("%1 Hz, 0-%2 Hz, grid 250 Hz")
                     .arg(s.sampleRate)
                     .arg(static_cast<long long>(std::floor(topHz))));
  header.textOut(2, 1 + 2 * line,
                 QStringLiteral("sensitivity %1, row %2").arg(floatText(s.sensitivity), durationText(s.rowMicros)));
  header.textOut(2, 1 + 3 * line, QStringLiteral("times: ") + QString::fromUtf8(s.zone.id()));
  // Frequency figures over their columns, with a tick under each: every
  // kHz, or at a finer step when the picture spans less (at most six).
  const int figuresTop = 1 + 4 * line;
  int step = 5000;
  for (int candidate : {50, 100, 250, 500, 1000, 2000, 5000})
    if (topHz / candidate <= 6) {
      step = candidate;
      break;
    }
  int nextFree = 0;
  for (int hz = 0; s.sampleRate != 0; hz += step) {
    const double col = 2048.0 * hz / s.sampleRate;
    if (col > kSpectrogramWidth - 1) break;
    const int x = margin + static_cast<int>(std::nearbyint(col));
    const QString text = hz == 0            ? QStringLiteral("0 Hz")
                         : step >= 1000     ? QStringLiteral("%1k").arg(hz / 1000)
                                            : QString::number(hz);
    const int w = header.textWidth(text);
    const int left = std::min(x, picture.width() - w);
    if (left >= nextFree) {
      header.textOut(left, figuresTop, text);
      nextFree = left + w + 4;
    }
    header.moveTo(x, headerHeight - kTickLength);
    header.lineTo(x, headerHeight);
  }
  copySurface(header, picture, 0, 0);
}

// Dates at midnight (and at the first row) and hours at whole hours, in the
// zone of the settings, as many as fit without overlapping.
void drawMargin(QImage& picture, const TimelineSettings& s, std::int64_t firstRow, std::int64_t lastRow, int margin,
                int top) {
  const double rowsPerHour = 3600.0 * kMicrosPerSecond / static_cast<double>(s.rowMicros);
  int hourStep = 0;  // 0: no hour figures
  for (int step : {1, 2, 3, 4, 6, 12})
    if (step * rowsPerHour >= Surface::kLineHeight + 1) {
      hourStep = step;
      break;
    }
  const bool everyHourTick = rowsPerHour >= 2;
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
    const std::int64_t startSec = FloorDiv(r * s.rowMicros, kMicrosPerSecond);
    const std::int64_t endSec = FloorDiv((r + 1) * s.rowMicros - 1, kMicrosPerSecond);  // last second in the row
    const int offset = s.zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(startSec, QTimeZone::utc()));
    const std::int64_t localStart = startSec + offset, localEnd = endSec + offset;
    // The first whole local hour at or after the row's start, if the row holds it.
    const std::int64_t hourMark = FloorDiv(localStart + 3599, 3600) * 3600;
    const bool holdsHour = hourMark <= localEnd;
    const bool first = r == firstRow;
    if (!holdsHour && !first) continue;
    const std::int64_t when = holdsHour ? hourMark : localStart;
    const std::int64_t days = FloorDiv(when, 86400);
    const int hour = static_cast<int>(FloorMod(when, 86400) / 3600);
    if (holdsHour && (everyHourTick || (hourStep && hour % hourStep == 0) || hour == 0)) tick(y);
    if (first || (holdsHour && hour == 0)) {
      const CivilDate d = CivilFromDays(days);
      put(y, QStringLiteral("%1-%2-%3")
                 .arg(static_cast<long long>(d.year), 4, 10, QChar('0'))
                 .arg(d.month, 2, 10, QChar('0'))
                 .arg(d.day, 2, 10, QChar('0')));
      if (first && !(holdsHour && hour == 0)) {
        // The clock time of the first row, under its date.
        const std::int64_t secs = FloorMod(holdsHour ? hourMark : localStart, 86400);
        put(y + Surface::kLineHeight + 1,
            QStringLiteral("%1:%2").arg(secs / 3600, 2, 10, QChar('0')).arg(secs / 60 % 60, 2, 10, QChar('0')));
      }
    } else if (holdsHour && hourStep && hour % hourStep == 0) {
      put(y, QStringLiteral("%1:00").arg(hour, 2, 10, QChar('0')));
    }
  }
}

}  // namespace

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
  for (int k = 0; k < kTimelineBins; ++k) last_->sum[static_cast<std::size_t>(k)] += magnitude[static_cast<std::size_t>(k)];
  ++last_->blocks;
}

void TimelineRows::merge(const TimelineRows& other) {
  for (const auto& [index, row] : other.rows_) {
    auto& slot = rows_[index];
    if (!slot) slot = std::make_unique<Row>();
    for (int k = 0; k < kTimelineBins; ++k) slot->sum[static_cast<std::size_t>(k)] += row->sum[static_cast<std::size_t>(k)];
    slot->blocks += row->blocks;
  }
  last_ = nullptr;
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

TimelineLayout TimelineLayoutFor(std::int64_t firstRow, std::int64_t lastRow) {
  TimelineLayout layout;
  layout.marginWidth = marginWidth();
  layout.headerHeight = kHeaderLines * Surface::kLineHeight + 2 + kTickLength;
  layout.rows = std::max<std::int64_t>(0, lastRow - firstRow + 1);
  return layout;
}

QImage PaintTimeline(const TimelineRows& rows, const TimelineSettings& settings, std::int64_t firstRow,
                     std::int64_t lastRow) {
  if (lastRow < firstRow) throw SummaryUsageError("the timeline has no rows");
  if (lastRow - firstRow + 1 > kMaxTimelineRows)
    throw SummaryUsageError("the timeline would have " + std::to_string(lastRow - firstRow + 1) + " rows, at most " +
                            std::to_string(kMaxTimelineRows) + ": give a longer --interval");
  const TimelineLayout layout = TimelineLayoutFor(firstRow, lastRow);
  QImage picture(layout.width(), layout.height(), QImage::Format_RGB32);
  if (picture.isNull()) throw std::bad_alloc();
  picture.fill(toQRgb(kWhite));

  // The colour table as the window's start-up makes it.
  Surface bar(kColourBarWidth, kColourBarHeight);
  ColourTable table{};
  DrawColorBar(bar);
  ReadColorTable(bar, table);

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
  drawHeader(picture, settings, layout.marginWidth, layout.headerHeight);
  drawMargin(picture, settings, firstRow, lastRow, layout.marginWidth, layout.headerHeight);
  return picture;
}

void SaveTimelinePng(const QImage& image, const std::string& path) {
  // Encoded in memory (a day is some 20 KB), so that every write error is
  // the facility's to see: the picture is written, synced, and only then
  // takes the earlier one's place.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  writer.setQuality(80);  // zlib's fastest level, as for the strip
  if (!writer.write(image))
    throw WriteError("cannot write " + path + ": " + writer.errorString().toStdString());
  WriteFileWhole(path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
}

}  // namespace vorblin
