#pragma once
// The monitor's summaries of what it records, per UTC day, through the
// summary library that vorblin-render uses:
// - DIR/LABEL/bands-YYYY-MM-DD.csv: one row of band levels per interval of
//   each segment (the columns of vorblin-render --bands for that segment's
//   file), appended and synced to the disk at every row, so a power cut
//   loses at most the row being written;
// - DIR/LABEL/timeline-YYYY-MM-DD.png: the day from midnight up to now, one
//   row per timeline row length, grey where nothing was recorded; replaced
//   atomically every `timelineEveryMs` and once more at the end of the day.
// Runs on the writer thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/recorder.h"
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
};

class DaySummaries : public AnalysisSink {
 public:
  using Log = std::function<void(const std::string&)>;
  DaySummaries(SummarySettings settings, Log log);
  ~DaySummaries() override;

  void segmentStarted(const std::string& fileName, std::int64_t utcMs) override;
  void block(const MagnitudeArray& magnitudes) override;
  void segmentEnded() override;
  void tick(std::int64_t nowMs) override;
  void finish(std::int64_t nowMs) override;

  // The day's bands file: bands-DATE.csv, or, for `part` 2, 3, ...,
  // bands-DATE-2.csv ..., where the rest of a day goes whose bands changed.
  std::string bandsPath(std::int64_t day) const;
  std::string bandsPath(std::int64_t day, int part) const;
  // The name of the bands file being appended to; "" when none is open.
  std::string bandsFile() const;
  std::string timelinePath(std::int64_t day) const;

 private:
  void appendRow(const BandRow& row);
  bool openBands(std::int64_t day);
  void closeBands();
  void startDay(std::int64_t day);
  // Writes the day's final picture and forgets the day.
  void endDay();
  // Paints the current day from midnight to the row of `untilMs`.
  void writeTimeline(std::int64_t untilMs);
  void reportWriteProblem(const std::string& what);

  SummarySettings settings_;
  Log log_;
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
  std::int64_t day_ = 0;  // days since 1970-01-01, UTC
  std::unique_ptr<TimelineRows> timeline_;
  std::int64_t nextTimelineMs_ = 0;  // 0: not scheduled yet
  std::int64_t closedThrough_ = INT64_MIN;  // days up to this one are final
  bool dirty_ = false;
  bool writeProblem_ = false;
};

}  // namespace vorblin::monitor
