#pragma once
// DIR/LABEL/status.json: what the monitor is doing now, for people and for
// programs that watch it (a web view, a publisher). One JSON object:
//
//   colony, state, since, updated, device, rate, segment, samples_today,
//   samples_lost_today, free_bytes, last_band_row, bands_file, events_file,
//   timezone, interval, version, pid
//
// `state` is one of recording, waiting (for the next --every window),
// no-device, disk-full, stopping, stopped; `since` when it began, `updated`
// when the file was written (RFC 3339 UTC with milliseconds). Times of day
// count from local midnight in the monitor's zone. The file is replaced
// whole (written under a temporary name, synced, renamed, its folder
// synced) every `periodMs` and soon after every change of state, by a thread
// of its own, so no recording thread ever waits for it. A reader takes the
// monitor as not running when `updated` is more than 30 s old or the state
// is `stopped`.
//
// `samples_today` and `samples_lost_today` count the whole local day, across
// restarts: start() begins them with CountRecordedDay() of today, and this
// run's samples are added as they are recorded (a segment counts to the day
// of its folder, the day of its first sample). A day that begins while the
// monitor runs starts from nothing.
//
// The setters may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "monitor/local_days.h"

namespace vorblin::monitor {

class EventLog;

// What a day's files say was recorded: the samples of its finished and
// recovered segments (DIR/LABEL/DATE/*.flac) and the samples lost by the
// samples-lost rows of its event log (DIR/LABEL/events-DATE.csv).
struct RecordedDay {
  std::uint64_t samples = 0;
  std::uint64_t lost = 0;
};
RecordedDay CountRecordedDay(const std::string& colonyFolder, const std::string& date);

class StatusFile {
 public:
  using WallClock = std::function<std::int64_t()>;  // wall-clock UTC milliseconds
  using Log = std::function<void(const std::string&)>;

  // What does not change while the monitor runs.
  struct Fixed {
    std::string colony;
    std::string device = "default";  // the --device name, "default" for the default input
    std::uint32_t rate = 44100;
    double interval = 1.0;
    std::string version;
    long long pid = 0;
  };

  // `folder` is DIR/LABEL; `events` (may be null) names the event log's file.
  StatusFile(std::string folder, Fixed fixed, LocalDays days, WallClock clock, Log log, const EventLog* events,
             int periodMs = 5000);
  ~StatusFile();  // stops the thread; writes nothing more
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Writes the file now and then every period, until stop().
  void start();
  // Writes the final file, state "stopped", and ends the thread.
  void stop();

  void setDeviceMissing(bool missing);
  void setDiskFull(bool full);
  void setWaiting(bool waiting);
  void setStopping();
  // The segment being written, relative to DIR/LABEL; nothing when none.
  void setSegment(std::optional<std::string> relativePath);
  // `count` samples recorded (or lost) at about `utcMs`.
  void addSamples(std::uint64_t count, std::int64_t utcMs);
  void addLost(std::uint64_t count, std::int64_t utcMs);
  // A band row for the interval starting at `utcMs` went into `bandsFile`.
  void setBandRow(std::int64_t utcMs, const std::string& bandsFile);

  // The JSON text as it would be written now (also for tests).
  std::string json();
  // Writes the file at once; false (and a log line, once) when it cannot.
  bool writeNow();

  static const char* FileName() { return "status.json"; }

 private:
  enum class Flag { Recording, Waiting, NoDevice, DiskFull, Stopping, Stopped };
  static const char* stateName(Flag state);
  Flag stateLocked() const;
  void changedLocked();
  // Whether `utcMs` falls on the day counted (starting a new one if later).
  bool countLocked(std::int64_t utcMs);
  std::string jsonLocked(std::int64_t now);
  void run();

  const std::string folder_;
  const Fixed fixed_;
  const WallClock clock_;
  const Log log_;
  const EventLog* const events_;
  const int periodMs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  LocalDays days_;  // guarded by mutex_
  bool deviceMissing_ = false, diskFull_ = false, waiting_ = false, stopping_ = false, stopped_ = false;
  Flag state_ = Flag::Recording;
  std::int64_t since_ = 0;
  bool changed_ = false, quit_ = false;
  std::optional<std::string> segment_;
  std::int64_t countDay_ = 0;
  bool counting_ = false;
  std::uint64_t samplesToday_ = 0, lostToday_ = 0;
  std::optional<std::int64_t> lastBandRow_;
  std::int64_t lastBandRowDay_ = 0;
  std::optional<std::string> bandsFile_;
  std::mutex writeMutex_;  // one write at a time
  bool writeFailing_ = false;
  std::thread thread_;
};

}  // namespace vorblin::monitor
