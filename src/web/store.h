#pragma once
// What vorblin-web reads from the monitors' folder, and nothing else.
//
// Every name that reaches the file system comes from a listing this code made
// itself: a colony is a real folder (not a symbolic link) directly under OUT;
// a date is a real folder YYYY-MM-DD or a file name with that date in the
// colony folder; a segment is a regular file listed in a date folder. Files
// are opened with O_NOFOLLOW, so a link placed in the folder leads nowhere.
//
// Files are read in bounded pieces: band rows line by line within the asked
// range, the FLAC header of a segment, the tail of the band file for the
// latest row; nothing reads a whole day into memory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorblin::web {

// Time now, UTC milliseconds.
std::int64_t NowMs();
// "2026-05-14T06:30:00.000Z" <-> milliseconds.
std::optional<std::int64_t> ParseUtc(const std::string& text);
std::string FormatUtcMs(std::int64_t ms);
// YYYY-MM-DD, a valid date.
bool IsDate(const std::string& text);
std::string UtcDate(std::int64_t ms);

struct ColonyStatus {
  bool present = false;  // status.json was read and parsed
  std::string json;      // the file as it is (one object), when present
  std::string state;     // the file's "state"
  std::int64_t updatedMs = 0;
  std::int64_t samplesLostToday = -1;
  std::int64_t samplesToday = -1;
  std::int64_t freeBytes = -1;
  std::int64_t rate = 0;
  // recording, waiting, no-device, disk-full, stopping, stopped, or
  // not-running when the file is missing, stale (> 30 s) or says stopped.
  std::string shownState;
};

struct BandLatest {
  std::vector<std::string> names;
  std::vector<double> levels;
  std::int64_t utcMs = 0;
};

struct BandSeries {
  std::vector<std::string> names;
  std::int64_t stepMs = 0;  // width of a point; rows further apart than this are a gap
  // Time of each point (start of its step) and the mean level of each band
  // (NaN where a band has no value there).
  std::vector<std::int64_t> times;
  std::vector<std::vector<double>> levels;  // [point][band]
  std::uint64_t rowsRead = 0;
};

struct Event {
  std::string utc, event, detail;
};

struct Segment {
  std::string date, name;
  std::string start;   // RFC 3339 UTC with milliseconds
  double seconds = 0;  // samples / rate, 0 when the header says nothing
  std::uint64_t bytes = 0;
  std::uint32_t rate = 0;
};

class Store {
 public:
  explicit Store(std::string out) : out_(std::move(out)) {}
  const std::string& out() const { return out_; }

  // Colony labels, sorted.
  std::vector<std::string> colonies() const;
  bool isColony(const std::string& label) const;

  ColonyStatus status(const std::string& label, std::int64_t nowMs) const;
  std::optional<BandLatest> latestBands(const std::string& label) const;
  // Rows whose time lies in [fromMs, toMs), averaged into at most maxPoints steps
  // (never shorter than the rows' own interval).
  BandSeries bands(const std::string& label, std::int64_t fromMs, std::int64_t toMs, std::size_t maxPoints) const;
  // The dates that have segments, a timeline, bands or events, newest first.
  std::vector<std::string> dates(const std::string& label) const;
  // At most `limit` events of the day (the last ones when there are more).
  std::vector<Event> events(const std::string& label, const std::string& date, std::size_t limit = 5000) const;
  std::vector<Segment> segments(const std::string& label, const std::string& date) const;
  // The path of a listed segment or timeline, or empty.
  std::string segmentPath(const std::string& label, const std::string& date, const std::string& name) const;
  std::string timelinePath(const std::string& label, const std::string& date) const;
  std::string livePath(const std::string& label) const;

 private:
  std::vector<std::string> colonyFiles(const std::string& label) const;
  std::string out_;
};

// Opens a file for reading without following a symbolic link; -1 on failure.
int OpenListed(const std::string& path);

// Reads a FLAC file's STREAMINFO and Vorbis comments (the first metadata
// blocks only).
struct FlacHead {
  std::uint32_t rate = 0;
  std::uint64_t samples = 0;
  std::map<std::string, std::string> comments;  // names upper-case
};
std::optional<FlacHead> ReadFlacHead(int fd);

// One CSV line into cells (RFC 4180 quoting; a cell that the writer made
// formula-safe with a leading ' gets it back off).
std::vector<std::string> SplitCsvLine(const std::string& line);

}  // namespace vorblin::web
