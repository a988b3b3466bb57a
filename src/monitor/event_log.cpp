/*
 * Turns monitor events into CSV rows and appends them to one file per local day. add() stamps and
 * formats the row without a lock; writeRow() then holds mutex_ while it picks the day's file,
 * writes the row and syncs it. fd_ stays open between rows, and fdDay_ tells which day it belongs
 * to. failing_ keeps a run of failures down to one log message.
 */
#include "monitor/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output/pending_output.h"
#include "summary/bands.h"
#include "summary/csv.h"

namespace vorblin::monitor {

const char* EventToken(Event event) {
  switch (event) {
    case Event::Started:
      return "started";
    case Event::Stopped:
      return "stopped";
    case Event::DeviceLost:
      return "device-lost";
    case Event::DeviceBack:
      return "device-back";
    case Event::SamplesLost:
      return "samples-lost";
    case Event::DiskFull:
      return "disk-full";
    case Event::DiskWritable:
      return "disk-writable";
    case Event::SegmentRecovered:
      return "segment-recovered";
    case Event::ClockJumped:
      return "clock-jumped";
    case Event::ConfigError:
      return "config-error";
    case Event::Waiting:
      return "waiting";
    case Event::DeviceMoved:
      return "device-moved";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

std::string EventDetail(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [key, value] : pairs) {
    // A pair adds at least its "=", so empty text means that no pair came before.
    if (!text.empty()) text += "; ";
    text += key + "=" + value;
  }
  return text;
}

EventLog::EventLog(std::string folder, LocalDays days, WallClock clock, Log log)
    : folder_(std::move(folder)), clock_(std::move(clock)), log_(std::move(log)), days_(std::move(days)) {}

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string EventLog::fileNameFor(std::int64_t utcMs) const {
  std::lock_guard lock(mutex_);
  return "events-" + days_.dateAt(utcMs) + ".csv";
}

// Takes no lock itself: fileNameFor() locks mutex_, which is not recursive.
std::string EventLog::currentFileName() const { return fileNameFor(clock_()); }

void EventLog::add(Event event, const std::string& detail) {
  const std::int64_t now = clock_();
  std::string row = FormatUtc(now * 1000);
  row += ',';
  row += EventToken(event);
  row += ',';
  AppendCsvTextCell(row, detail);
  row += '\n';
  writeRow(now, row);
}

void EventLog::writeRow(std::int64_t utcMs, const std::string& row) {
  std::string problem;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t day = days_.dayOf(utcMs);
    if (fd_ >= 0 && day != fdDay_) {
      ::close(fd_);
      fd_ = -1;
    }
    const std::string path = folder_ + "/events-" + LocalDays::dateText(day) + ".csv";
    if (fd_ < 0) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      fdDay_ = day;
    }
    if (fd_ < 0) {
      problem = "cannot open " + path + ": " + std::strerror(errno);
    } else {
      struct stat st {};
      std::string text;
      // The header goes out in the same write as the first row. If that write is undone, the file
      // is empty again and the next row brings the header along.
      const bool fresh = ::fstat(fd_, &st) == 0 && st.st_size == 0;
      if (fresh) text = "utc,event,detail\n";
      text += row;
      const ssize_t written = ::write(fd_, text.data(), text.size());
      if (written != static_cast<ssize_t>(text.size())) {
        // A short write sets no errno, so it is reported as a full disk. The size read next
        // includes the part written: 500 bytes plus 20 of a 60-byte row gives 520, and cutting 20
        // restores 500.
        const int e = written < 0 ? errno : ENOSPC;
        // Half a row must not stay in the file.
        const bool torn = written > 0 && (::fstat(fd_, &st) != 0 || ::ftruncate(fd_, st.st_size - written) != 0);
        problem = "cannot append to " + path + ": " + std::strerror(e);
        if (torn) problem += "; a half-written row stays at its end";
        ::close(fd_);
        fd_ = -1;
      } else if (::fdatasync(fd_) != 0) {
        problem = "cannot sync " + path + ": " + std::strerror(errno);
      } else if (fresh) {
        // A new file's name is on the disk only once its folder is synced.
        SyncFolderOf(path);
      }
    }
    if (problem.empty()) {
      failing_ = false;
      return;
    }
    if (failing_) return;
    failing_ = true;
  }
  // Runs after the lock is released, so a slow callback does not hold up other threads' rows.
  if (log_) log_(problem + "; events are not logged until that works again");
}

}  // namespace vorblin::monitor
