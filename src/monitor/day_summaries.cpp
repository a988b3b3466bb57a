#include "monitor/day_summaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "monitor/segment_file.h"
#include "monitor/timeline_rows_file.h"
#include "output/pending_output.h"
#include "summary/civil_time.h"
#include "summary/csv.h"

namespace vorblin::monitor {

namespace {

std::string dateText(std::int64_t day) { return LocalDays::dateText(day); }

}  // namespace

std::vector<std::string> BandFilesFrom(const std::string& colonyFolder, const std::string& date) {
  std::vector<std::string> files;
  const auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (date[i] < '0' || date[i] > '9') return false;
    return true;
  };
  if (date.size() != 10 || !digits(0, 4) || date[4] != '-' || !digits(5, 2) || date[7] != '-' || !digits(8, 2))
    return files;
  const std::int64_t day =
      DaysFromCivil(std::stoll(date.substr(0, 4)), std::stoi(date.substr(5, 2)), std::stoi(date.substr(8, 2)));
  for (const std::int64_t d : {day, day + 1})
    for (int part = 1;; ++part) {
      const std::string name =
          "bands-" + LocalDays::dateText(d) + (part == 1 ? "" : "-" + std::to_string(part)) + ".csv";
      const std::string path = colonyFolder + "/" + name;
      if (::access(path.c_str(), F_OK) != 0) break;
      files.push_back(path);
    }
  return files;
}

std::string RenameInBandRows(const std::vector<std::string>& files, const std::string& from, const std::string& to) {
  const std::string oldCell = CsvTextCell(from) + ",", newCell = CsvTextCell(to) + ",";
  std::string problem;
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool changed = false;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(pos, oldCell.size(), oldCell) == 0) {
        out += newCell;
        out.append(text, pos + oldCell.size(), end - pos - oldCell.size());
        changed = true;
      } else {
        out.append(text, pos, end - pos);
      }
      pos = end;
    }
    if (!changed) continue;
    try {
      WriteFileWhole(path, out);
    } catch (const WriteError& e) {
      if (problem.empty()) problem = e.what();
    }
  }
  return problem;
}

DaySummaries::DaySummaries(SummarySettings settings, Log log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      timelineZone_(QByteArray::fromStdString(settings_.days.zoneName())) {}

std::int64_t DaySummaries::dayOfMicros(UtcMicros t) const { return settings_.days.dayOf(FloorDiv(t, 1000)); }

std::int64_t DaySummaries::dayStartMs(std::int64_t day) const { return settings_.days.startOf(day); }

DaySummaries::~DaySummaries() {
  if (bandsFd_ >= 0) ::close(bandsFd_);
}

std::string DaySummaries::bandsPath(std::int64_t day) const {
  return settings_.out + "/" + settings_.colony + "/bands-" + dateText(day) + ".csv";
}

std::string DaySummaries::timelinePath(std::int64_t day) const {
  return settings_.out + "/" + settings_.colony + "/timeline-" + dateText(day) + ".png";
}

std::string DaySummaries::timelineRowsPath(std::int64_t day) const {
  return settings_.out + "/" + settings_.colony + "/timeline-" + dateText(day) + ".rows";
}

void DaySummaries::reportWriteProblem(const std::string& what) {
  if (!writeProblem_) log_(what + "; the summaries are written again when the disk takes them");
  writeProblem_ = true;
}

void DaySummaries::segmentStarted(const std::string& fileName, std::int64_t utcMs) {
  segmentStart_ = utcMs * 1000;
  segmentBlocks_ = 0;
  rows_.emplace(settings_.bands, settings_.rate, settings_.intervalBlocks, fileName, settings_.colony, segmentStart_);
}

void DaySummaries::block(const MagnitudeArray& magnitudes) {
  if (!rows_) return;
  const UtcMicros start = segmentStart_ + BlockOffsetMicros(segmentBlocks_, settings_.rate);
  ++segmentBlocks_;
  const std::int64_t day = dayOfMicros(start);
  // A day whose picture is final is not painted again.
  // (A clock set back across midnight brings blocks of such a day: they go
  // into its rows all the same, and its picture is painted again.)
  const bool closed = day <= closedThrough_ || (timeline_ && day < day_);
  if (!closed && (!timeline_ || day != day_)) startDay(day);
  const std::int64_t row = FloorDiv(start, settings_.timelineRowMicros);
  if (pendingBlocks_ > 0 && (row != pendingRow_ || day != pendingDay_)) flushRow();
  pendingRow_ = row;
  pendingDay_ = day;
  for (int k = 0; k < kTimelineBins; ++k)
    pendingSums_[static_cast<std::size_t>(k)] += magnitudes[static_cast<std::size_t>(k)];
  ++pendingBlocks_;
  dirty_ = true;
  if (auto row = rows_->add(magnitudes)) appendRow(*row);
}

void DaySummaries::flushRow() {
  if (pendingBlocks_ == 0) return;
  reach("timeline-row");
  const std::string problem = AppendTimelineRow(timelineRowsPath(pendingDay_), settings_.timelineRowMicros, pendingRow_,
                                                pendingSums_, pendingBlocks_);
  reach("timeline-row-written");
  if (!problem.empty()) reportWriteProblem(problem);
  if (timeline_ && pendingDay_ == day_) {
    // Painted all the same: what is not on disk is lost only to a restart.
    timeline_->addRow(pendingRow_, pendingSums_, pendingBlocks_);
  } else {
    repaint_.insert(pendingDay_);
  }
  pendingSums_.fill(0.0);
  pendingBlocks_ = 0;
}

void DaySummaries::repaintFinishedDays() {
  for (const std::int64_t day : repaint_) {
    TimelineRows rows(settings_.timelineRowMicros);
    const TimelineRowsRead read = ReadTimelineRows(timelineRowsPath(day), rows);
    if (!read.error.empty()) reportWriteProblem(read.error);
    paintDay(rows, day, dayStartMs(day + 1) - 1);
  }
  repaint_.clear();
}

void DaySummaries::segmentKeptAs(const std::string& fileName, const std::string& keptAs) {
  // The day's file is replaced: appended to afresh after it.
  closeBands();
  const std::int64_t day = dayOfMicros(segmentStart_);
  const std::string problem =
      RenameInBandRows(BandFilesFrom(settings_.out + "/" + settings_.colony, dateText(day)), fileName, keptAs);
  if (!problem.empty()) reportWriteProblem(problem);
}

void DaySummaries::segmentEnded() {
  flushRow();
  repaintFinishedDays();
  if (!rows_) return;
  if (auto row = rows_->finish()) appendRow(*row);
  rows_.reset();
}

std::string DaySummaries::bandsPath(std::int64_t day, int part) const {
  const std::string path = bandsPath(day);
  return part <= 1 ? path : path.substr(0, path.size() - 4) + "-" + std::to_string(part) + ".csv";
}

bool DaySummaries::openBands(std::int64_t day) {
  // The day's first file whose header is this run's, or the first free one:
  // rows under another run's bands would make the file no table at all.
  const std::string header = BandsCsvHeader(settings_.bands);
  for (int part = 1;; ++part) {
    const std::string path = bandsPath(day, part);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      reportWriteProblem("cannot open " + path + ": " + std::strerror(errno));
      return false;
    }
    struct stat st {};
    std::string first(header.size(), '\0');
    const bool usable =
        ::fstat(fd, &st) == 0 &&
        (st.st_size == 0 ||
         (::pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) && first == header));
    if (usable && st.st_size > 0) {
      // A row that a power cut tore (its end never reached the disk) is cut
      // off, so that the next row starts a line of its own.
      char last = '\n';
      if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
        off_t keep = st.st_size - 1;
        char c = 0;
        while (keep > 0 && ::pread(fd, &c, 1, keep - 1) == 1 && c != '\n') --keep;
        if (keep < static_cast<off_t>(header.size())) keep = static_cast<off_t>(header.size());
        if (::ftruncate(fd, keep) == 0) {
          ::fdatasync(fd);
          log_(path + ": a torn last row (" + std::to_string(st.st_size - keep) + " bytes) was cut off");
          st.st_size = keep;
        }
      }
    }
    if (usable) {
      if (part > 1 && bandsPart_ != part)
        log_("the bands differ from those of " + bandsPath(day, part - 1) + ": the day's rows go on in " + path);
      bandsFd_ = fd;
      bandsDay_ = day;
      bandsPart_ = part;
      bandsDev_ = st.st_dev;
      bandsIno_ = st.st_ino;
      return true;
    }
    ::close(fd);
  }
}

void DaySummaries::closeBands() {
  if (bandsFd_ >= 0) ::close(bandsFd_);
  bandsFd_ = -1;
}

std::string DaySummaries::bandsFile() const {
  if (bandsFd_ < 0) return {};
  const std::string path = bandsPath(bandsDay_, bandsPart_);
  return path.substr(path.rfind('/') + 1);
}

void DaySummaries::appendRow(const BandRow& row) {
  // A row goes into the file of the day its interval starts in.
  const std::int64_t day = dayOfMicros(row.utc.value_or(segmentStart_));
  if (bandsFd_ >= 0 && day != bandsDay_) {
    closeBands();
    bandsPart_ = 0;
  }
  if (bandsFd_ >= 0) {
    // Deleted or moved away since the last row: rows written into it now
    // would be lost to every reader. Started afresh under its name.
    struct stat open {
    }, named{};
    const std::string path = bandsPath(bandsDay_, bandsPart_);
    const bool gone = ::fstat(bandsFd_, &open) != 0 || open.st_nlink == 0 || ::stat(path.c_str(), &named) != 0 ||
                      named.st_dev != bandsDev_ || named.st_ino != bandsIno_;
    if (gone) {
      log_(path + " was deleted or moved away while the monitor wrote it; it is started afresh");
      closeBands();
    }
  }
  if (bandsFd_ < 0 && !openBands(day)) return;
  struct stat st {};
  std::string text;
  if (::fstat(bandsFd_, &st) == 0 && st.st_size == 0) text = BandsCsvHeader(settings_.bands);
  text += BandsCsvRow(row);
  // One write per row: with O_APPEND a row is never interleaved or split by
  // another writer, and the sync puts it on the disk before the next.
  reach("band-row");
  const ssize_t written = ::write(bandsFd_, text.data(), text.size());
  reach("band-row-written");
  if (written != static_cast<ssize_t>(text.size())) {
    const int e = written < 0 ? errno : ENOSPC;
    if (written > 0) {
      // Half a row must not stay in the file: cut it off again.
      if (::fstat(bandsFd_, &st) != 0 || ::ftruncate(bandsFd_, st.st_size - written) != 0)
        log_("cannot cut a half-written row off " + bandsPath(day, bandsPart_) + ": " + std::strerror(errno));
    }
    reportWriteProblem("cannot append to " + bandsPath(day, bandsPart_) + ": " + std::strerror(e));
    closeBands();
    return;
  }
  ::fdatasync(bandsFd_);
  if (settings_.status != nullptr) {
    settings_.status->setBandRow(FloorDiv(row.utc.value_or(segmentStart_), 1000), bandsFile());
  }
  if (writeProblem_) {
    log_("summaries are written again");
    writeProblem_ = false;
  }
}

void DaySummaries::endDay() {
  if (!timeline_) return;
  flushRow();
  writeTimeline(dayStartMs(day_ + 1) - 1);
  closedThrough_ = day_;
  timeline_.reset();
}

void DaySummaries::startDay(std::int64_t day) {
  endDay();
  day_ = day;
  timeline_ = std::make_unique<TimelineRows>(settings_.timelineRowMicros);
  // What earlier runs recorded of this day.
  const TimelineRowsRead read = ReadTimelineRows(timelineRowsPath(day), *timeline_);
  if (!read.error.empty()) reportWriteProblem(read.error);
  if (read.skipped > 0)
    log_(timelineRowsPath(day) + ": " + std::to_string(read.skipped) + (read.skipped == 1 ? " record" : " records") +
         " of another row length or damaged left out of the timeline");
  dirty_ = false;
  nextTimelineMs_ = 0;
}

void DaySummaries::writeTimeline(std::int64_t untilMs) {
  if (!timeline_) return;
  // The rows on disk and the row being filled, added as the flush will.
  TimelineRows view(timeline_->rowMicros());
  view.merge(*timeline_);
  if (pendingBlocks_ > 0 && pendingDay_ == day_) view.addRow(pendingRow_, pendingSums_, pendingBlocks_);
  if (paintDay(view, day_, untilMs)) dirty_ = false;
}

bool DaySummaries::paintDay(const TimelineRows& rows, std::int64_t day, std::int64_t untilMs) {
  const std::int64_t first = rows.rowOf(dayStartMs(day) * 1000);
  const std::int64_t dayLast = rows.rowOf(dayStartMs(day + 1) * 1000 - 1);
  std::int64_t last = std::min(dayLast, rows.rowOf(untilMs * 1000));
  if (!rows.empty()) last = std::min(dayLast, std::max(last, rows.lastRow()));
  last = std::max(last, first);
  TimelineSettings ts;
  ts.sampleRate = settings_.rate;
  ts.sensitivity = settings_.sensitivity;
  ts.rowMicros = settings_.timelineRowMicros;
  ts.label = QString::fromStdString(settings_.colony);
  ts.zone = timelineZone_;
  try {
    reach("timeline-painting");
    SaveTimelinePng(PaintTimeline(rows, ts, first, last), timelinePath(day));
    reach("timeline-painted");
    return true;
  } catch (const std::exception& e) {
    reportWriteProblem(std::string("cannot write the timeline: ") + e.what());
    return false;
  }
}

void DaySummaries::tick(std::int64_t nowMs) {
  // The day is over while nothing is being recorded: its picture is made
  // final now. While a segment runs, its first block of the next day does it,
  // so that blocks still on their way are not left out.
  if (timeline_ && !rows_ && settings_.days.dayOf(nowMs) > day_) endDay();
  if (!timeline_) return;
  if (nextTimelineMs_ == 0) {
    nextTimelineMs_ = nowMs + settings_.timelineEveryMs;
  } else if (nowMs >= nextTimelineMs_) {
    writeTimeline(nowMs);
    nextTimelineMs_ = nowMs + settings_.timelineEveryMs;
  }
}

void DaySummaries::finish(std::int64_t nowMs) {
  segmentEnded();
  if (timeline_) writeTimeline(std::min(nowMs, dayStartMs(day_ + 1) - 1));
  closeBands();
}

}  // namespace vorblin::monitor
