#pragma once
// The monitor's summaries of what it records, per local day (in the zone of
// `days`; a day of 23 or 25 hours at a clock change is one day), through the
// summary library that vorblin-render uses:
// - DIR/LABEL/bands-YYYY-MM-DD.csv: one row of band levels per interval of
//   each segment (the columns of vorblin-render --bands for that segment's
//   file), appended and synced to the disk at every row, so a power cut
//   loses at most the row being written;
// - DIR/LABEL/timeline-YYYY-MM-DD.png: the day from midnight up to now, one
//   row per timeline row length, grey where nothing was recorded; replaced
//   atomically every `timelineEveryMs` and once more at the end of the day;
// - DIR/LABEL/timeline-YYYY-MM-DD.rows: the sums behind the picture, a
//   record for each row a segment reached, appended as the row (or the
//   segment) ends; read back when the day starts, so that a restart keeps
//   every finished row of the day (see monitor/timeline_rows_file.h).
// Runs on the writer thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/recorder.h"
#include "monitor/status_file.h"
#include "summary/bands.h"
#include "summary/timeline.h"

namespace vorblin::monitor {

struct SummarySettings {
  std::string out;
  std::string colony;
  std::uint32_t rate = 44100;
  std::vector<Band> bands;
  std::int64_t intervalBlocks = 86;
  float sensitivity = 0.5f;
  std::int64_t timelineRowMicros = 60'000'000;
  std::int64_t timelineEveryMs = 600'000;
  StatusFile* status = nullptr;  // told of every band row written; may be null
  LocalDays days;                // the days' zone
  // For tests: called at the steps where a kill matters ("band-row",
  // "band-row-written", "timeline-row", "timeline-row-written",
  // "timeline-painting", "timeline-painted"), so that a test can end the
  // process there.
  std::function<void(const char*)> crashPoint;
};

// The bands files of the local date `date` and of the day after it in
// `colonyFolder` (bands-DATE.csv, bands-DATE-2.csv, ...), those that exist:
// where the rows of a segment that starts on `date` are.
std::vector<std::string> BandFilesFrom(const std::string& colonyFolder, const std::string& date);

// Rewrites, whole, each of `files` in which rows name the recording `from`
// so that they name `to` (a segment kept under another name after a crash
// or a write error). "" or the first reason a file could not be rewritten.
std::string RenameInBandRows(const std::vector<std::string>& files, const std::string& from, const std::string& to);

class DaySummaries : public AnalysisSink {
 public:
  using Log = std::function<void(const std::string&)>;
  DaySummaries(SummarySettings settings, Log log);
  ~DaySummaries() override;

  void segmentStarted(const std::string& fileName, std::int64_t utcMs) override;
  void block(const MagnitudeArray& magnitudes) override;
  void segmentEnded() override;
  void segmentKeptAs(const std::string& fileName, const std::string& keptAs) override;
  void tick(std::int64_t nowMs) override;
  void finish(std::int64_t nowMs) override;

  // The day's bands file: bands-DATE.csv, or, for `part` 2, 3, ...,
  // bands-DATE-2.csv ..., where the rest of a day goes whose bands changed.
  std::string bandsPath(std::int64_t day) const;
  std::string bandsPath(std::int64_t day, int part) const;
  // The name of the bands file being appended to; "" when none is open.
  std::string bandsFile() const;
  std::string timelinePath(std::int64_t day) const;
  std::string timelineRowsPath(std::int64_t day) const;

 private:
  void reach(const char* point) const {
    if (settings_.crashPoint) settings_.crashPoint(point);
  }
  void appendRow(const BandRow& row);
  bool openBands(std::int64_t day);
  void closeBands();
  void startDay(std::int64_t day);
  // Writes the day's final picture and forgets the day.
  void endDay();
  // Paints the current day from midnight to the row of `untilMs`.
  void writeTimeline(std::int64_t untilMs);
  void reportWriteProblem(const std::string& what);
  // Puts this segment's blocks of the row being filled on the disk and into
  // the day's rows (or marks a finished day to be painted again).
  void flushRow();
  // Paints the finished days that got rows since (a clock set back across
  // midnight) again from their rows on disk.
  void repaintFinishedDays();
  // Paints `rows` as day `day`'s picture from its midnight to the row of
  // `untilMs` (or the last row that holds blocks); false when it could not
  // be written.
  bool paintDay(const TimelineRows& rows, std::int64_t day, std::int64_t untilMs);
  std::int64_t dayOfMicros(UtcMicros t) const;
  std::int64_t dayStartMs(std::int64_t day) const;

  SummarySettings settings_;
  Log log_;
  QTimeZone timelineZone_;  // the margin's, an object of the writer thread's own
  // The segment being recorded.
  std::optional<BandRowMaker> rows_;
  UtcMicros segmentStart_ = 0;
  std::int64_t segmentBlocks_ = 0;
  // The bands file that is open for appending, and its day.
  int bandsFd_ = -1;
  std::int64_t bandsDay_ = 0;
  int bandsPart_ = 0;
  dev_t bandsDev_ = 0;
  ino_t bandsIno_ = 0;
  // The timeline of the current day.
  std::int64_t day_ = 0;                    // the local day (see LocalDays)
  std::unique_ptr<TimelineRows> timeline_;  // the rows on disk
  // This segment's blocks of the row being filled, not yet on disk.
  TimelineRows::RowSums pendingSums_{};
  std::int64_t pendingBlocks_ = 0;
  std::int64_t pendingRow_ = 0;
  std::int64_t pendingDay_ = 0;
  std::set<std::int64_t> repaint_;          // finished days that got rows since
  std::int64_t nextTimelineMs_ = 0;         // 0: not scheduled yet
  std::int64_t closedThrough_ = INT64_MIN;  // days up to this one are final
  bool dirty_ = false;
  bool writeProblem_ = false;
};

}  // namespace vorblin::monitor
