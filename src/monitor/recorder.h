#pragma once
// The writer side of the monitor: takes the captured samples in order and
// turns them into recording segments, and hands every analysed block to the
// summaries (band levels, timeline). Runs on one thread, the writer's; it
// never talks to the device.
//
// Times are wall-clock UTC milliseconds. The caller gives the time of the
// first sample of each batch; segment names come from that time at each
// segment's start, and segment lengths from the sample count, so a clock that
// is set or corrected never cuts or stretches a recording.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analysis/block_analysis.h"
#include "monitor/local_days.h"
#include "monitor/segment_file.h"

namespace vorblin::monitor {
class EventLog;
class StatusFile;
}  // namespace vorblin::monitor

namespace vorblin::monitor {

// Receives the analysis of what is recorded. Blocks of 512 samples are counted
// from each segment's first sample; a segment's last samples that do not fill
// a block are not analysed.
class AnalysisSink {
 public:
  virtual ~AnalysisSink() = default;
  // A new segment: its file name (without folder) and the time of its first sample.
  virtual void segmentStarted(const std::string& fileName, std::int64_t utcMs) = 0;
  // The next block of the current segment, analysed.
  virtual void block(const MagnitudeArray& magnitudes) = 0;
  // The segment ended (complete, split or abandoned).
  virtual void segmentEnded() = 0;
  // The ended segment `fileName` is kept on disk as `keptAs` (a partial
  // file after a write error): what names it is to name that.
  virtual void segmentKeptAs(const std::string& fileName, const std::string& keptAs) {
    (void)fileName;
    (void)keptAs;
  }
  // Called now and then with the wall-clock time, also when nothing is recorded.
  virtual void tick(std::int64_t nowMs) = 0;
  // The monitor stops: write out everything.
  virtual void finish(std::int64_t nowMs) = 0;
};

struct RecorderSettings {
  std::string out;
  std::string colony;
  std::uint32_t rate = 44100;
  std::int64_t segmentMs = 600000;
  std::int64_t everyMs = 0;  // with forMs: record forMs of every everyMs
  std::int64_t forMs = 0;
  std::int64_t diskRetryMs = 60000;
  LocalDays days;      // the day folders' zone
  std::string device;  // the --device name for the segments' tags; empty: the default input
  // Where the rows of what happens go (disk full and writable again, samples
  // lost, the device back, a wait for the next window); may be null.
  EventLog* events = nullptr;
  // Told the segment, the samples recorded and lost, a wait and a full disk;
  // may be null.
  StatusFile* status = nullptr;
};

class Recorder {
 public:
  using Log = std::function<void(const std::string&)>;

  Recorder(RecorderSettings settings, Log log, AnalysisSink* sink = nullptr);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The next `count` samples; `firstMs` is the wall-clock time of data[0].
  void feed(const Sample* data, std::size_t count, std::int64_t firstMs);
  // The input broke off here: the current segment ends and the next sample
  // starts a new one. `lostSamples` were dropped at this place (an event says
  // how many); `deviceGap`: the device went away and came back, and the
  // first samples after it say in the event log how long the gap was.
  void interrupt(std::uint64_t lostSamples = 0, bool deviceGap = false);

  // Lets the analysis keep its pictures up to date while no sound comes.
  void tick(std::int64_t nowMs);
  // Completes the current segment and lets the analysis write out its state.
  void finish(std::int64_t nowMs);

  // Paths of the segments completed so far, for the log and tests.
  std::uint64_t segmentsCompleted() const { return completed_; }
  bool recording() const { return segment_.isOpen(); }

 private:
  std::uint64_t samplesFor(std::int64_t ms) const;
  bool startSegment(std::int64_t utcMs, std::uint64_t length);
  void endSegment();
  void diskTrouble(std::int64_t atMs, const std::string& what);
  void analyse(const Sample* data, std::size_t count);

  RecorderSettings settings_;
  Log log_;
  AnalysisSink* sink_;
  SegmentFile segment_;
  std::uint64_t remaining_ = 0;      // samples still to go into the current segment
  std::int64_t lastWindowMs_ = -1;   // start of the last recording window (--every)
  std::int64_t retryAtMs_ = -1;      // >= 0: the disk failed; next try then
  std::int64_t troubleSinceMs_ = 0;  // when the disk failed first
  std::uint64_t skipped_ = 0;        // samples not recorded while the disk failed
  std::uint64_t completed_ = 0;
  bool waiting_ = false;     // skipping to the next --every window
  bool gapPending_ = false;  // the device came back: the next samples tell the gap
  // The stretch of input since the last device gap: the time of its first
  // sample in milliseconds times the rate, and the samples fed since.
  std::int64_t runStartMsTimesRate_ = 0;
  std::uint64_t runSamples_ = 0;
  bool haveEnd_ = false;
  // The block being filled for the analysis.
  std::unique_ptr<BlockSpectrum> analysis_;
  std::array<Sample, kBlockSamples> block_{};  // the block being filled
  std::size_t blockFill_ = 0;
};

}  // namespace vorblin::monitor
