/*
 * Holds the live state of one monitor run and publishes it as a JSON file. Setters update fields
 * under mutex_; those that touch a state flag go through changedLocked(), which works out the
 * state anew and wakes the thread in run(). Writing goes through writeNow(), which takes a
 * snapshot with json() and lets go of mutex_ before the disk work, so that setters don't wait for
 * the disk. start() sets the day's totals from the files already there, so it belongs before the
 * first addSamples() or addLost(). stop() joins the thread before it writes the last file.
 */
#include "monitor/status_file.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <sndfile.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "monitor/event_log.h"
#include "output/pending_output.h"
#include "summary/bands.h"

namespace vorblin::monitor {

namespace {

void putJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;  // UTF-8 as it stands
    }
  }
  out += '"';
}

void putJsonNumber(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, r.ptr);
  // A JSON reader that tells numbers apart sees the interval as a decimal.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

std::string utcText(std::int64_t ms) { return FormatUtc(ms * 1000); }

}  // namespace

// A missing day folder or event log counts as zero: the error_code overload yields an empty range,
// and getline fails at once on a stream that did not open.
RecordedDay CountRecordedDay(const std::string& colonyFolder, const std::string& date) {
  RecordedDay day;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(colonyFolder + "/" + date, error)) {
    const std::string name = entry.path().filename().string();
    // Finished and recovered segments; a temporary (".NAME.flac.…") is a
    // recording still under way or not yet recovered.
    if (name.empty() || name[0] == '.' || name.size() < 5 || name.compare(name.size() - 5, 5, ".flac") != 0) continue;
    // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(entry.path().c_str(), SFM_READ, &info);
    if (file == nullptr) continue;
    if (info.frames > 0) day.samples += static_cast<std::uint64_t>(info.frames);
    sf_close(file);
  }
  // The samples-lost rows of the day's event log: "utc,samples-lost,lost_samples=N".
  std::ifstream events(colonyFolder + "/events-" + date + ".csv");
  std::string line;
  while (std::getline(events, line)) {
    const auto comma = line.find(',');
    // 13 is the length of "samples-lost,", and of "lost_samples=" below. A row
    // "T,samples-lost,lost_samples=480" adds 480; from_chars stops at the first non-digit, and a
    // number too large for 64 bits is skipped.
    if (comma == std::string::npos || line.compare(comma + 1, 13, "samples-lost,") != 0) continue;
    const auto at = line.find("lost_samples=", comma);
    if (at == std::string::npos) continue;
    std::uint64_t lost = 0;
    const char* first = line.data() + at + 13;
    if (std::from_chars(first, line.data() + line.size(), lost).ec == std::errc()) day.lost += lost;
  }
  return day;
}

// since_ reads clock_, which works because clock_ is declared before it in the class: members are
// initialised in the order of declaration, not of this list.
StatusFile::StatusFile(std::string folder, Fixed fixed, LocalDays days, WallClock clock, Log log,
                       const EventLog* events, int periodMs)
    : folder_(std::move(folder)),
      fixed_(std::move(fixed)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      events_(events),
      periodMs_(periodMs),
      days_(std::move(days)),
      since_(clock_()) {}

// Joining is a must, as destroying a joinable std::thread ends the program. After stop() the
// thread is no longer joinable and this does nothing more.
StatusFile::~StatusFile() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

const char* StatusFile::stateName(Flag state) {
  switch (state) {
    case Flag::Recording:
      return "recording";
    case Flag::Waiting:
      return "waiting";
    case Flag::NoDevice:
      return "no-device";
    case Flag::DiskFull:
      return "disk-full";
    case Flag::Stopping:
      return "stopping";
    case Flag::Stopped:
      return "stopped";
  }
  return "recording";
}

// Several flags can be set at once; the first match wins. With the disk full and the device
// missing the state is DiskFull, and it turns to NoDevice once the disk has room.
StatusFile::Flag StatusFile::stateLocked() const {
  if (stopped_) return Flag::Stopped;
  if (stopping_) return Flag::Stopping;
  if (diskFull_) return Flag::DiskFull;
  if (deviceMissing_) return Flag::NoDevice;
  if (waiting_) return Flag::Waiting;
  return Flag::Recording;
}

// Call with mutex_ held after changing a flag. A flag hidden by a stronger one leaves the state
// alone, so since_ keeps its time and no early write is asked for.
void StatusFile::changedLocked() {
  const Flag now = stateLocked();
  if (now == state_) return;
  state_ = now;
  since_ = clock_();
  changed_ = true;
  wake_.notify_all();
}

void StatusFile::start() {
  {
    // Today's counts begin with what the day's earlier runs recorded and lost.
    const std::int64_t now = clock_();
    std::lock_guard lock(mutex_);
    const std::int64_t today = days_.dayOf(now);
    const RecordedDay before = CountRecordedDay(folder_, LocalDays::dateText(today));
    countDay_ = today;
    counting_ = true;
    // Assigned, not added: the files' totals replace whatever was counted before.
    samplesToday_ = before.samples;
    lostToday_ = before.lost;
  }
  writeNow();
  thread_ = std::thread([this] { run(); });
}

// The order counts: the join comes before the last writeNow(), so that the thread cannot put an
// older text over the "stopped" one.
void StatusFile::stop() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    stopped_ = true;
    segment_.reset();
    changedLocked();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  writeNow();
}

void StatusFile::run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return quit_ || changed_; });
    if (quit_) break;
    // Cleared before the write, so that a change arriving during it sets the flag again and brings
    // another write without waiting out the period.
    changed_ = false;
    // writeNow() locks mutex_ itself through json(); holding it here would deadlock.
    lock.unlock();
    writeNow();
    lock.lock();
  }
}

void StatusFile::setDeviceMissing(bool missing) {
  std::lock_guard lock(mutex_);
  deviceMissing_ = missing;
  changedLocked();
}

void StatusFile::setDiskFull(bool full) {
  std::lock_guard lock(mutex_);
  diskFull_ = full;
  changedLocked();
}

void StatusFile::setWaiting(bool waiting) {
  std::lock_guard lock(mutex_);
  waiting_ = waiting;
  changedLocked();
}

void StatusFile::setStopping() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changedLocked();
}

// Doesn't wake the thread: a new segment shows up with the next write.
void StatusFile::setSegment(std::optional<std::string> relativePath) {
  std::lock_guard lock(mutex_);
  segment_ = std::move(relativePath);
}

// Call with mutex_ held; the caller adds its count only on true. With day 100 being counted, a
// time on day 99 gives false, and one on day 101 sets both totals to zero, makes 101 the counted
// day and gives true.
bool StatusFile::countLocked(std::int64_t utcMs) {
  const std::int64_t day = days_.dayOf(utcMs);
  if (counting_ && day == countDay_) return true;
  // Samples of a day gone by count no more.
  if (counting_ && day < countDay_) return false;
  // A new day: its counts start from nothing.
  countDay_ = day;
  samplesToday_ = 0;
  lostToday_ = 0;
  counting_ = true;
  return true;
}

void StatusFile::addSamples(std::uint64_t count, std::int64_t utcMs) {
  std::lock_guard lock(mutex_);
  if (countLocked(utcMs)) samplesToday_ += count;
}

void StatusFile::addLost(std::uint64_t count, std::int64_t utcMs) {
  std::lock_guard lock(mutex_);
  if (countLocked(utcMs)) lostToday_ += count;
}

// Row time, day and file name are set together, so jsonLocked() may read bandsFile_ whenever
// lastBandRow_ has a value.
void StatusFile::setBandRow(std::int64_t utcMs, const std::string& bandsFile) {
  std::lock_guard lock(mutex_);
  lastBandRow_ = utcMs;
  lastBandRowDay_ = days_.dayOf(utcMs);
  bandsFile_ = bandsFile;
}

std::string StatusFile::json() {
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  return jsonLocked(now);
}

std::string StatusFile::jsonLocked(std::int64_t now) {
  const std::int64_t today = days_.dayOf(now);
  struct statvfs fs {};
  // f_bavail is the space open to unprivileged users, in units of f_frsize. If statvfs fails, -1
  // stands for unknown and is written as null.
  const long long freeBytes = ::statvfs(folder_.c_str(), &fs) == 0
                                  ? static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize)
                                  : -1;
  // After midnight the totals still belong to yesterday until the first count of the new day
  // reaches countLocked(); until then zeros are written.
  const bool countsToday = counting_ && countDay_ == today;
  const bool rowToday = lastBandRow_ && lastBandRowDay_ == today;
  std::string out = "{\n  \"colony\": ";
  putJsonString(out, fixed_.colony);
  out += ",\n  \"state\": ";
  putJsonString(out, stateName(state_));
  out += ",\n  \"since\": ";
  putJsonString(out, utcText(since_));
  out += ",\n  \"updated\": ";
  putJsonString(out, utcText(now));
  out += ",\n  \"device\": ";
  putJsonString(out, fixed_.device);
  out += ",\n  \"rate\": " + std::to_string(fixed_.rate);
  out += ",\n  \"segment\": ";
  if (segment_) putJsonString(out, *segment_);
  else out += "null";
  out += ",\n  \"samples_today\": " + std::to_string(countsToday ? samplesToday_ : 0);
  out += ",\n  \"samples_lost_today\": " + std::to_string(countsToday ? lostToday_ : 0);
  out += ",\n  \"free_bytes\": ";
  out += freeBytes >= 0 ? std::to_string(freeBytes) : std::string("null");
  out += ",\n  \"last_band_row\": ";
  if (rowToday) putJsonString(out, utcText(*lastBandRow_));
  else out += "null";
  out += ",\n  \"bands_file\": ";
  if (rowToday) putJsonString(out, *bandsFile_);
  else out += "null";
  out += ",\n  \"events_file\": ";
  if (events_ != nullptr) putJsonString(out, events_->fileNameFor(now));
  else out += "null";
  out += ",\n  \"timezone\": ";
  putJsonString(out, days_.zoneName());
  out += ",\n  \"interval\": ";
  putJsonNumber(out, fixed_.interval);
  out += ",\n  \"version\": ";
  putJsonString(out, fixed_.version);
  out += ",\n  \"pid\": " + std::to_string(fixed_.pid);
  out += "\n}\n";
  return out;
}

// Logs only when the outcome turns: three failures followed by a success give two lines, one at
// the first failure and one at the recovery. log_ runs with writeMutex_ held, so it must not call
// back into writeNow().
bool StatusFile::writeNow() {
  const std::string text = json();
  const std::string path = folder_ + "/" + FileName();
  std::lock_guard lock(writeMutex_);
  std::string problem;
  try {
    WriteFileWhole(path, text);
  } catch (const WriteError& e) {
    problem = e.what();
  }
  if (problem.empty()) {
    if (writeFailing_ && log_) log_(path + " is written again");
    writeFailing_ = false;
    return true;
  }
  if (!writeFailing_ && log_) log_(problem + "; trying again every few seconds");
  writeFailing_ = true;
  return false;
}

}  // namespace vorblin::monitor
