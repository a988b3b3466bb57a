#pragma once
// The monitor's event log: DIR/LABEL/events-DATE.csv (DATE the local date in
// the monitor's zone), one row per event that tells where the recording has
// gaps and why:
//
//   utc,event,detail
//   2026-05-14T06:30:00.000Z,started,version=1.0.0; device=default; rate=44100
//
// `utc` is the wall-clock time of the event, RFC 3339 with milliseconds;
// `event` one of the fixed tokens below; `detail` "key=value" pairs joined by
// "; ". Cells follow the CSV rule of summary/csv.h. Every row is written
// whole with one write(2) to a file opened for appending and synced before
// add() returns, so a power cut loses at most the row being written.
//
// add() may be called from any thread: rows are written one at a time, in
// the order of the calls. A row that cannot be written is logged (once until
// writing works again) and not retried.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "monitor/local_days.h"

namespace vorblin::monitor {

enum class Event {
  Started,
  Stopped,
  DeviceLost,
  DeviceBack,
  SamplesLost,
  DiskFull,
  DiskWritable,
  SegmentRecovered,
  ClockJumped,
  ConfigError,
  Waiting,
  DeviceMoved,
};

// "started", "device-lost", ...
const char* EventToken(Event event);

// "key=value; key=value".
std::string EventDetail(const std::vector<std::pair<std::string, std::string>>& pairs);

class EventLog {
 public:
  using Clock = std::function<std::int64_t()>;  // wall-clock UTC milliseconds
  using Log = std::function<void(const std::string&)>;

  // `folder` is DIR/LABEL; it must exist.
  EventLog(std::string folder, LocalDays days, Clock clock, Log log);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Appends a row stamped with the clock's time now. Any thread.
  void add(Event event, const std::string& detail = {});

  // "events-2026-05-14.csv": the file for the day of `utcMs`. Any thread.
  std::string fileNameFor(std::int64_t utcMs) const;
  // The file for the clock's time now. Any thread.
  std::string currentFileName() const;

 private:
  void writeRow(std::int64_t utcMs, const std::string& row);

  std::string folder_;
  Clock clock_;
  Log log_;
  mutable std::mutex mutex_;
  mutable LocalDays days_;  // guarded by mutex_
  int fd_ = -1;
  std::int64_t fdDay_ = 0;
  bool failing_ = false;
};

}  // namespace vorblin::monitor
