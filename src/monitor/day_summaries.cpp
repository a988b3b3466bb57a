#include "monitor/day_summaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monitor/segment_file.h"
#include "summary/civil_time.h"
#include "output/pending_output.h"

namespace vorblin::monitor {

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t dayOfMicros(UtcMicros t) { return FloorDiv(t, kMicrosPerDay); }

std::string dateText(std::int64_t day) { return UtcDate(day * 86'400'000); }

}  // namespace

DaySummaries::DaySummaries(SummarySettings settings, Log log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

DaySummaries::~DaySummaries() {
  if (bandsFd_ >= 0) ::close(bandsFd_);
}

std::string DaySummaries::bandsPath(std::int64_t day) const {
  return settings_.out + "/" + settings_.colony + "/bands-" + dateText(day) + ".csv";
}

std::string DaySummaries::timelinePath(std::int64_t day) const {
  return settings_.out + "/" + settings_.colony + "/timeline-" + dateText(day) + ".png";
}

void DaySummaries::reportWriteProblem(const std::string& what) {
  if (!writeProblem_) log_(what + "; the summaries are written again when the disk takes them");
  writeProblem_ = true;
}

void DaySummaries::segmentStarted(const std::string& fileName, std::int64_t utcMs) {
  segmentStart_ = utcMs * 1000;
  segmentBlocks_ = 0;
  rows_.emplace(settings_.bands, settings_.rate, settings_.intervalBlocks, fileName, settings_.colony,
                segmentStart_);
}

void DaySummaries::block(const MagnitudeArray& magnitudes) {
  if (!rows_) return;
  const UtcMicros start = segmentStart_ + BlockOffsetMicros(segmentBlocks_, settings_.rate);
  ++segmentBlocks_;
  const std::int64_t day = dayOfMicros(start);
  // A day whose picture is final is not painted again.
  const bool closed = day <= closedThrough_ || (timeline_ && day < day_);
  if (!closed) {
    if (!timeline_ || day != day_) startDay(day);
    timeline_->addBlock(start, magnitudes);
    dirty_ = true;
  }
  if (auto row = rows_->add(magnitudes)) appendRow(*row);
}

void DaySummaries::segmentEnded() {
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
    struct stat st{};
    std::string first(header.size(), '\0');
    const bool usable = ::fstat(fd, &st) == 0 &&
                        (st.st_size == 0 || (::pread(fd, first.data(), first.size(), 0) ==
                                                 static_cast<ssize_t>(first.size()) &&
                                             first == header));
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
    struct stat open{}, named{};
    const std::string path = bandsPath(bandsDay_, bandsPart_);
    const bool gone = ::fstat(bandsFd_, &open) != 0 || open.st_nlink == 0 ||
                      ::stat(path.c_str(), &named) != 0 || named.st_dev != bandsDev_ ||
                      named.st_ino != bandsIno_;
    if (gone) {
      log_(path + " was deleted or moved away while the monitor wrote it; it is started afresh");
      closeBands();
    }
  }
  if (bandsFd_ < 0 && !openBands(day)) return;
  struct stat st{};
  std::string text;
  if (::fstat(bandsFd_, &st) == 0 && st.st_size == 0) text = BandsCsvHeader(settings_.bands);
  text += BandsCsvRow(row);
  // One write per row: with O_APPEND a row is never interleaved or split by
  // another writer, and the sync puts it on the disk before the next.
  const ssize_t written = ::write(bandsFd_, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    const int e = written < 0 ? errno : ENOSPC;
    if (written > 0) {
      // Half a row must not stay in the file: cut it off again.
      if (::fstat(bandsFd_, &st) == 0) (void)::ftruncate(bandsFd_, st.st_size - written);
    }
    reportWriteProblem("cannot append to " + bandsPath(day, bandsPart_) + ": " + std::strerror(e));
    closeBands();
    return;
  }
  ::fdatasync(bandsFd_);
  if (writeProblem_) {
    log_("summaries are written again");
    writeProblem_ = false;
  }
}

void DaySummaries::endDay() {
  if (!timeline_) return;
  writeTimeline((day_ + 1) * 86'400'000 - 1);
  closedThrough_ = day_;
  timeline_.reset();
}

void DaySummaries::startDay(std::int64_t day) {
  endDay();
  day_ = day;
  timeline_ = std::make_unique<TimelineRows>(settings_.timelineRowMicros);
  dirty_ = false;
  nextTimelineMs_ = 0;
}

void DaySummaries::writeTimeline(std::int64_t untilMs) {
  if (!timeline_) return;
  const std::int64_t first = timeline_->rowOf(day_ * kMicrosPerDay);
  const std::int64_t dayLast = timeline_->rowOf((day_ + 1) * kMicrosPerDay - 1);
  std::int64_t last = std::min(dayLast, timeline_->rowOf(untilMs * 1000));
  if (!timeline_->empty()) last = std::max(last, timeline_->lastRow());
  last = std::max(last, first);
  TimelineSettings ts;
  ts.sampleRate = settings_.rate;
  ts.sensitivity = settings_.sensitivity;
  ts.rowMicros = settings_.timelineRowMicros;
  ts.label = QString::fromStdString(settings_.colony);
  try {
    SaveTimelinePng(PaintTimeline(*timeline_, ts, first, last), timelinePath(day_));
    dirty_ = false;
  } catch (const std::exception& e) {
    reportWriteProblem(std::string("cannot write the timeline: ") + e.what());
  }
}

void DaySummaries::tick(std::int64_t nowMs) {
  // The day is over while nothing is being recorded: its picture is made
  // final now. While a segment runs, its first block of the next day does it,
  // so that blocks still on their way are not left out.
  if (timeline_ && !rows_ && FloorDiv(nowMs, 86'400'000) > day_) endDay();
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
  if (timeline_) writeTimeline(std::min(nowMs, (day_ + 1) * 86'400'000 - 1));
  closeBands();
}

}  // namespace vorblin::monitor
