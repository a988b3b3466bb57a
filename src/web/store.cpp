/*
 * Turns the folders a monitor writes under out_ into colony labels, status, band levels, events,
 * segments and file paths. Names mostly come from listFolder, which leaves out links and dot
 * names, and contents are opened through OpenListed, which accepts regular files alone. CSV text
 * then passes through LineReader and SplitCsvLine, and times become UTC milliseconds through
 * ParseUtc. Store keeps no cache here, so an answer follows the disk at the moment of the call. A
 * missing file or folder gives an empty or default result rather than an error.
 */
#include "web/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "summary/civil_time.h"
#include "summary/start_time.h"

namespace vorblin::web {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// A status.json older than this no longer counts as coming from a running monitor; see
// Store::status.
constexpr std::int64_t kStaleMs = 30'000;

struct Entry {
  std::string name;
  bool dir = false;
  bool file = false;
};

// The entries of a folder that are real folders or regular files; links,
// sockets and the like are left out (live.sock is found by its own lstat).
std::vector<Entry> listFolder(const std::string& path) {
  // An empty result stands for an empty folder as well as for one that is missing, is itself a
  // link or cannot be opened.
  std::vector<Entry> entries;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return entries;
  // On success the DIR owns fd, so closedir closes it and no separate close may follow. Until then
  // fd stays usable for fstatat. On failure ownership stays here and fd is closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  while (const dirent* e = ::readdir(dir)) {
    // Drops "." and ".." along with hidden and temporary names; segments() relies on this.
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Looks the name up relative to the open folder and does not follow a link, so a link shows as
    // a link and is dropped by the type test. An entry that vanished since readdir is passed over.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    entries.push_back({e->d_name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  ::closedir(dir);
  // readdir gives no fixed order. Byte order puts bands-DATE-10.csv before bands-DATE-2.csv, so
  // callers that need the numeric order must work it out themselves.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A label as the monitor writes it: printable, no slash, not a dot name.
bool plausibleLabel(const std::string& s) {
  // The limit is 64 bytes, not characters. Bytes from 0x80 up pass the test below, so UTF-8 labels
  // are accepted.
  if (s.empty() || s.size() > 64 || s[0] == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7F && c != '/' && c != '\\';
  });
}

// Reads a small whole file (at most `limit` bytes) through OpenListed.
std::optional<std::string> readSmall(const std::string& path, std::size_t limit) {
  const int fd = OpenListed(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so a file that grows while being read cannot fill memory: at most
    // limit plus one buffer is held. Exactly `limit` bytes are still accepted.
    if (text.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// Reads lines of a file one by one; each line at most 64 KiB (longer ones
// are skipped).
class LineReader {
 public:
  // Takes ownership of fd, also when fdopen fails. A negative fd is allowed and gives a reader
  // without lines, so the result of OpenListed can be passed straight in.
  explicit LineReader(int fd) : file_(fd >= 0 ? ::fdopen(fd, "r") : nullptr) {
    if (fd >= 0 && file_ == nullptr) ::close(fd);
  }
  ~LineReader() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  bool next(std::string& line) {
    line.clear();
    if (file_ == nullptr) return false;
    bool any = false;
    int c;
    while ((c = getc_unlocked(file_)) != EOF) {
      any = true;
      if (c == '\n') return true;
      // Bytes past 65,536 are read but not kept, so the next call still begins at the start of a
      // line.
      if (line.size() < 65536) line.push_back(static_cast<char>(c));
    }
    return any && !line.empty();  // a last line without its newline is still being written
  }
  // Lands on any byte, so the caller has to throw away the first line read afterwards unless the
  // offset is known to start a row.
  void seek(long offset) {
    if (file_ != nullptr) std::fseek(file_, offset, SEEK_SET);
  }

 private:
  // Owned: the destructor closes it, and the descriptor with it. Copying a reader would close it
  // twice.
  std::FILE* file_;
};

// bands-DATE.csv, bands-DATE-2.csv, ...: the date, or empty.
std::string bandsFileDate(const std::string& name) {
  // 20 is the shortest possible name: 6 for "bands-", 10 for the date and 4 for ".csv".
  if (!startsWith(name, "bands-") || !endsWith(name, ".csv") || name.size() < 20) return {};
  const std::string date = name.substr(6, 10);
  if (!IsDate(date)) return {};
  // What stands between date and suffix: empty for the first file, "-2" in bands-2024-05-01-2.csv.
  // It must be a dash and at least one digit, which latestBands needs for its number conversion.
  const std::string rest = name.substr(16, name.size() - 16 - 4);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '-') return {};
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  }
  return date;
}

// Days since 1970-01-01. The text must have passed IsDate, since the conversions throw on anything
// that is not a number.
std::int64_t dateDays(const std::string& date) {
  return DaysFromCivil(std::stoll(date.substr(0, 4)), std::stoi(date.substr(5, 2)), std::stoi(date.substr(8, 2)));
}

std::string daysDate(std::int64_t days) {
  const CivilDate d = CivilFromDays(days);
  char text[16];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
  return text;
}

// An empty cell or one that does not begin with a number becomes NAN, which bands() leaves out of
// its averages.
double parseLevel(const std::string& cell) {
  if (cell.empty()) return NAN;
  char* end = nullptr;
  const double v = std::strtod(cell.c_str(), &end);
  return end == cell.c_str() ? NAN : v;
}

// The band columns of a header line (after file,colony,utc,time_s,blocks).
std::vector<std::string> bandNames(const std::string& header) {
  std::vector<std::string> cells = SplitCsvLine(header);
  // Fewer than five cells or another third column means this is not a bands header, and the empty
  // result says so. The size test also keeps begin() + 5 within the vector.
  if (cells.size() < 5 || cells[2] != "utc") return {};
  return {cells.begin() + 5, cells.end()};
}

// A missing key and a value of another type both give the fallback. JSON numbers pass through a
// double, so integers are exact up to 2^53.
std::int64_t jsonInt(const QJsonObject& o, const char* key, std::int64_t fallback) {
  const auto v = o.value(QLatin1String(key));
  return v.isDouble() ? static_cast<std::int64_t>(v.toDouble()) : fallback;
}

}  // namespace

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> ParseUtc(const std::string& text) {
  const auto micros = ParseRfc3339(text);
  if (!micros) return std::nullopt;
  // Microseconds to milliseconds, rounded down so that times before 1970 also fall into the
  // millisecond that holds them: -1500 becomes -2.
  return FloorDiv(*micros, 1000);
}

// Fixed width for four-digit years, so that texts sort in time order; segments() sorts by them.
// Rounding the day down keeps the rest non-negative: -1 ms is day -1 with rest 86,399,999 and
// prints as 1969-12-31T23:59:59.999Z.
std::string FormatUtcMs(std::int64_t ms) {
  const std::int64_t days = FloorDiv(ms, kDayMs);
  const std::int64_t rest = ms - days * kDayMs;
  const CivilDate d = CivilFromDays(days);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(d.year), d.month,
                d.day, static_cast<int>(rest / 3'600'000), static_cast<int>(rest / 60'000 % 60),
                static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
  return text;
}

bool IsDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // The digits are checked first because stoi and stoll would also take a sign or leading blanks,
  // as in "+024". ValidDate then judges the calendar.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[static_cast<std::size_t>(i)] < '0' || s[static_cast<std::size_t>(i)] > '9') return false;
  return ValidDate(std::stoll(s.substr(0, 4)), std::stoi(s.substr(5, 2)), std::stoi(s.substr(8, 2)));
}

std::string UtcDate(std::int64_t ms) { return daysDate(FloorDiv(ms, kDayMs)); }

// Returns a descriptor the caller must close, or -1 for whatever cannot be opened or is not a
// regular file. O_NOFOLLOW covers the last part of the path alone; a link in a folder above it is
// still followed.
int OpenListed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the file checked is the file
  // that will be read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Back to blocking reads (O_NONBLOCK only kept a FIFO from hanging the open).
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

// Splits one record, with quotes as in RFC 4180: the cell "a ""b"", c" comes out as a "b", c. An
// empty line gives one empty cell, so the result is never empty. Line breaks inside quotes are
// kept; events() joins such lines before calling.
std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.push_back(std::move(cell));
      // A moved-from string has an unspecified value, so it is cleared before the next cell is
      // collected.
      cell.clear();
    } else if (c != '\r' || i + 1 != line.size()) {
      cell.push_back(c);
    }
  }
  cells.push_back(std::move(cell));
  // Removes the apostrophe put before a cell that a spreadsheet would take for a formula: '-12.5
  // becomes -12.5, which parseLevel can read. An apostrophe before other characters stays.
  for (auto& c : cells)
    if (c.size() >= 2 && c[0] == '\'' && std::strchr("=+-@\t\r", c[1]) != nullptr) c.erase(0, 1);
  return cells;
}

// The order is that of listFolder, by name. A folder without any of the monitor's own files or
// dated folders is left out, so unrelated folders under out_ do not show up as colonies.
std::vector<std::string> Store::colonies() const {
  std::vector<std::string> labels;
  for (const Entry& e : listFolder(out_)) {
    if (!e.dir || !plausibleLabel(e.name)) continue;
    // A colony folder is one a monitor has written into.
    bool monitorFolder = false;
    struct stat st {};
    if (::lstat((out_ + "/" + e.name + "/live.sock").c_str(), &st) == 0) monitorFolder = true;
    for (const Entry& f : listFolder(out_ + "/" + e.name)) {
      if (monitorFolder) break;
      if (f.file && (f.name == "status.json" || !bandsFileDate(f.name).empty() ||
                     (startsWith(f.name, "events-") && endsWith(f.name, ".csv"))))
        monitorFolder = true;
      if (f.dir && IsDate(f.name)) monitorFolder = true;
    }
    if (monitorFolder) labels.push_back(e.name);
  }
  return labels;
}

bool Store::isColony(const std::string& label) const {
  // Comes first because the label goes into a path: with no slash and no leading dot it can name
  // nothing but a direct child of out_.
  if (!plausibleLabel(label)) return false;
  // The quick answer for a colony with a status file or a live socket: a
  // real folder directly under OUT (not a link) holding one.
  struct stat st {};
  const std::string folder = out_ + "/" + label;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((::lstat((folder + "/status.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) ||
      (::lstat((folder + "/live.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)))
    return true;
  // Reached by a folder that has neither of the two, such as one holding just old bands files. It
  // costs a listing of each candidate folder, which is why the quick test comes before it.
  const auto all = colonies();
  return std::find(all.begin(), all.end(), label) != all.end();
}

// Joins the label to the path as it comes; isColony is what checks labels.
std::vector<std::string> Store::colonyFiles(const std::string& label) const {
  std::vector<std::string> names;
  for (const Entry& e : listFolder(out_ + "/" + label))
    if (e.file) names.push_back(e.name);
  return names;
}

ColonyStatus Store::status(const std::string& label, std::int64_t nowMs) const {
  ColonyStatus s;
  // Stays in place on each early return, so a missing, oversized or malformed status.json reads as
  // a monitor that is not running, with present left as it was.
  s.shownState = "not-running";
  const auto text = readSmall(out_ + "/" + label + "/status.json", 65536);
  if (!text) return s;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*text), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return s;
  const QJsonObject o = doc.object();
  s.present = true;
  s.json = doc.toJson(QJsonDocument::Compact).toStdString();
  s.state = o.value("state").toString().toStdString();
  // 0 stands for a missing or unreadable time and is never fresh below.
  s.updatedMs = ParseUtc(o.value("updated").toString().toStdString()).value_or(0);
  // -1 marks a count that the file does not give, which keeps it apart from a real 0.
  s.samplesLostToday = jsonInt(o, "samples_lost_today", -1);
  s.samplesToday = jsonInt(o, "samples_today", -1);
  s.freeBytes = jsonInt(o, "free_bytes", -1);
  s.rate = jsonInt(o, "rate", 0);
  static const char* const known[] = {"recording", "waiting", "no-device", "disk-full", "stopping"};
  // An update exactly 30,000 ms old still counts; at 30,001 the shown state falls back to
  // "not-running", while state keeps what the file says.
  const bool fresh = s.updatedMs > 0 && nowMs - s.updatedMs <= kStaleMs;
  if (fresh &&
      std::find_if(std::begin(known), std::end(known), [&](const char* k) { return s.state == k; }) != std::end(known))
    s.shownState = s.state;
  return s;
}

std::optional<BandLatest> Store::latestBands(const std::string& label) const {
  std::string newest;
  for (const std::string& name : colonyFiles(label)) {
    if (bandsFileDate(name).empty()) continue;
    // bands-DATE.csv < bands-DATE-2.csv < bands-DATE-10.csv
    auto key = [](const std::string& n) {
      const std::string date = n.substr(6, 10);
      const std::string rest = n.substr(16, n.size() - 20);
      return std::make_pair(date, rest.empty() ? 1 : std::stoi(rest.substr(1)));
    };
    if (newest.empty() || key(name) > key(newest)) newest = name;
  }
  if (newest.empty()) return std::nullopt;
  const int fd = OpenListed(out_ + "/" + label + "/" + newest);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  ::fstat(fd, &st);
  // The reader owns fd from here, so the returns below need no close.
  LineReader reader(fd);
  std::string line;
  // The header is read before seeking, as the tail of a long file no longer contains it.
  if (!reader.next(line)) return std::nullopt;
  BandLatest latest;
  latest.names = bandNames(line);
  if (latest.names.empty()) return std::nullopt;
  // Only the end of the file: its last whole row.
  const long tail = 16384;
  if (st.st_size > tail) {
    // For a file of 100,000 bytes reading resumes at 83,616. That is most likely inside a row, so
    // the next line read is thrown away.
    reader.seek(static_cast<long>(st.st_size) - tail);
    reader.next(line);  // a piece of a row
  }
  std::string last;
  while (reader.next(line)) last = line;
  const auto cells = SplitCsvLine(last);
  // Five leading cells plus one for each band. A file with just its header fails here too: `last`
  // is empty and splits into a single cell.
  if (cells.size() != latest.names.size() + 5) return std::nullopt;
  const auto t = ParseUtc(cells[2]);
  if (!t) return std::nullopt;
  latest.utcMs = *t;
  for (std::size_t i = 5; i < cells.size(); ++i) latest.levels.push_back(parseLevel(cells[i]));
  return latest;
}

BandSeries Store::bands(const std::string& label, std::int64_t fromMs, std::int64_t toMs, std::size_t maxPoints) const {
  BandSeries series;
  // The range is half open, fromMs included and toMs not. This test also keeps the division for
  // `step` from dividing by zero.
  if (toMs <= fromMs || maxPoints == 0) return series;
  // The file's date is local to the monitor's zone: a day either side of
  // the UTC dates covers every zone.
  const std::int64_t firstDay = FloorDiv(fromMs, kDayMs) - 1, lastDay = FloorDiv(toMs - 1, kDayMs) + 1;
  std::vector<std::string> files;
  for (const std::string& name : colonyFiles(label)) {
    const std::string date = bandsFileDate(name);
    if (date.empty()) continue;
    const std::int64_t day = dateDays(date);
    if (day >= firstDay && day <= lastDay) files.push_back(name);
  }
  // Rounded up so that the steps never outnumber maxPoints: 10 ms in 3 points gives step 4, with
  // steps at 0, 4 and 8. Rounding down would give 3 and a fourth step at 9.
  std::int64_t step = std::max<std::int64_t>(
      1, (toMs - fromMs + static_cast<std::int64_t>(maxPoints) - 1) / static_cast<std::int64_t>(maxPoints));
  // Accumulated steps: bounded by maxPoints (the steps lie in the range).
  struct Sum {
    std::vector<double> total;
    std::vector<int> count;
  };
  // Keyed by the start of each step. The map keeps the times sorted although the files may be read
  // out of time order.
  std::map<std::int64_t, Sum> sums;
  std::int64_t interval = 0, lastRow = INT64_MIN;
  for (const std::string& name : files) {
    LineReader reader(OpenListed(out_ + "/" + label + "/" + name));
    std::string line;
    if (!reader.ok() || !reader.next(line)) continue;
    const auto names = bandNames(line);
    std::vector<std::size_t> column;  // file's band i -> series band
    for (const auto& n : names) {
      auto it = std::find(series.names.begin(), series.names.end(), n);
      if (it == series.names.end()) {
        series.names.push_back(n);
        // A band first met in a later file gets a zero column in the steps already begun, so total
        // and count stay as long as series.names. Its count of 0 turns into NAN at the end.
        for (auto& [t, s] : sums) {
          s.total.push_back(0);
          s.count.push_back(0);
        }
        // push_back may have moved the elements, so the iterator is taken afresh.
        it = series.names.end() - 1;
      }
      column.push_back(static_cast<std::size_t>(it - series.names.begin()));
    }
    while (reader.next(line)) {
      // The time is the third cell; the file name before it has no comma
      // unless quoted, which the full split handles.
      const auto cells = SplitCsvLine(line);
      if (cells.size() != names.size() + 5) continue;
      const auto t = ParseUtc(cells[2]);
      if (!t) continue;
      // Keeps the smallest forward gap between neighbouring rows, including rows outside the
      // range. Steps back in time, as between files read out of order, are ignored.
      if (lastRow != INT64_MIN && *t > lastRow && (interval == 0 || *t - lastRow < interval)) interval = *t - lastRow;
      lastRow = *t;
      if (*t < fromMs || *t >= toMs) continue;
      ++series.rowsRead;
      // Rounds down to the start of the step, counted from fromMs: with fromMs 1000 and step 400,
      // a row at 1950 goes to 1800.
      const std::int64_t key = fromMs + FloorDiv(*t - fromMs, step) * step;
      Sum& s = sums[key];
      if (s.total.empty()) {
        s.total.assign(series.names.size(), 0);
        s.count.assign(series.names.size(), 0);
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        const double v = parseLevel(cells[i + 5]);
        // Skipped before the count goes up, so an empty cell does not pull the average towards 0.
        if (std::isnan(v)) continue;
        s.total[column[i]] += v;
        ++s.count[column[i]];
      }
    }
  }
  // With rows every 10 s and a step of 1 s this reports 10,000, the real spacing of the data. The
  // interval stays 0 when no two rows follow each other in time.
  series.stepMs = std::max(step, interval);
  for (const auto& [t, s] : sums) {
    series.times.push_back(t);
    // Starts as NAN so that a band without a value in this step differs from one whose level is 0.
    std::vector<double> levels(series.names.size(), NAN);
    for (std::size_t i = 0; i < s.total.size(); ++i)
      if (s.count[i] > 0) levels[i] = s.total[i] / s.count[i];
    series.levels.push_back(std::move(levels));
  }
  return series;
}

std::vector<std::string> Store::dates(const std::string& label) const {
  std::vector<std::string> out;
  for (const Entry& e : listFolder(out_ + "/" + label)) {
    std::string date;
    if (e.dir && IsDate(e.name)) date = e.name;
    if (e.file) {
      date = bandsFileDate(e.name);
      if (date.empty() && (startsWith(e.name, "events-") || startsWith(e.name, "timeline-")) && e.name.size() >= 14) {
        // Takes the text between the first dash and the last dot, so timeline-2024-05-01.png gives
        // 2024-05-01. Names with anything more in between fail IsDate.
        const auto dot = e.name.rfind('.');
        const auto dash = e.name.find('-');
        if (dot != std::string::npos && dot > dash) {
          const std::string d = e.name.substr(dash + 1, dot - dash - 1);
          if (IsDate(d)) date = d;
        }
      }
    }
    // One day often has several files and a folder, but is listed once.
    if (!date.empty() && std::find(out.begin(), out.end(), date) == out.end()) out.push_back(date);
  }
  // Sorting through reverse iterators puts the newest date first; dates in this form sort as text
  // in time order.
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::vector<Event> Store::events(const std::string& label, const std::string& date, std::size_t limit) const {
  std::vector<Event> events;
  if (!IsDate(date)) return events;
  const std::string name = "events-" + date + ".csv";
  const auto files = colonyFiles(label);
  // The name must appear in the listing, so a link or folder by that name gives no events.
  if (std::find(files.begin(), files.end(), name) == files.end()) return events;
  LineReader reader(OpenListed(out_ + "/" + label + "/" + name));
  std::string line, record;
  bool header = true;
  while (reader.next(line)) {
    record += line;
    // A quoted cell may hold a line break: the record goes on until its
    // quotes balance.
    if (std::count(record.begin(), record.end(), '"') % 2 != 0) {
      record += '\n';
      continue;
    }
    const auto cells = SplitCsvLine(record);
    record.clear();
    if (header) {
      header = false;
      // Only the first record can be a header, and it is kept as an event if its first cell is not
      // "utc".
      if (!cells.empty() && cells[0] == "utc") continue;
    }
    if (cells.size() < 2) continue;
    events.push_back({cells[0], cells[1], cells.size() > 2 ? cells[2] : std::string()});
    // Drops the earliest record, so the last `limit` records of the file remain, in file order.
    if (events.size() > limit) events.erase(events.begin());
  }
  return events;
}

std::vector<Segment> Store::segments(const std::string& label, const std::string& date) const {
  std::vector<Segment> segments;
  if (!IsDate(date)) return segments;
  const std::string folder = out_ + "/" + label + "/" + date;
  const auto days = listFolder(out_ + "/" + label);
  if (std::find_if(days.begin(), days.end(), [&](const Entry& e) { return e.dir && e.name == date; }) == days.end())
    return segments;
  for (const Entry& e : listFolder(folder)) {
    // Segments being written have a temporary name that starts with a dot
    // (listFolder leaves them out) or does not end in .flac.
    if (!e.file || !endsWith(e.name, ".flac")) continue;
    Segment s;
    s.date = date;
    s.name = e.name;
    const int fd = OpenListed(folder + "/" + e.name);
    if (fd < 0) continue;
    struct stat st {};
    ::fstat(fd, &st);
    s.bytes = static_cast<std::uint64_t>(st.st_size);
    // ReadFlacHead uses pread and needs no particular file position. A file it cannot parse is
    // still listed, with its size and perhaps a start time from its name.
    if (const auto head = ReadFlacHead(fd)) {
      s.rate = head->rate;
      // 480,000 samples at 48,000 Hz give 10 seconds. FLAC writes 0 for an unknown total, which
      // gives 0 seconds here.
      if (head->rate > 0) s.seconds = static_cast<double>(head->samples) / head->rate;
      if (const auto it = head->comments.find("VORBLIN_START"); it != head->comments.end())
        if (const auto t = ParseUtc(it->second)) s.start = FormatUtcMs(*t);
    }
    ::close(fd);
    // The tag inside the file goes first; the name is used only when the tag is missing or cannot
    // be parsed.
    if (s.start.empty()) {
      // LABEL_YYYY-MM-DDTHH-MM-SSZ....flac
      const auto under = e.name.rfind('_');
      // 21 is the underscore plus the 20 characters of a time such as 2024-05-01T12-30-00Z.
      // Positions 13 and 16 hold the dashes that stand in for colons, which ParseUtc needs back.
      if (under != std::string::npos && e.name.size() >= under + 21) {
        std::string t = e.name.substr(under + 1, 20);
        if (t[19] == 'Z' && t[13] == '-' && t[16] == '-') {
          t[13] = ':';
          t[16] = ':';
          if (const auto ms = ParseUtc(t)) s.start = FormatUtcMs(*ms);
        }
      }
    }
    segments.push_back(std::move(s));
  }
  // Starts all come from FormatUtcMs, so text order is time order. Segments without a start come
  // first, and equal starts are ordered by name.
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return a.start != b.start ? a.start < b.start : a.name < b.name;
  });
  return segments;
}

std::string Store::segmentPath(const std::string& label, const std::string& date, const std::string& name) const {
  if (!isColony(label) || !IsDate(date)) return {};
  // The requested name is only compared with names found in the folder, so one with a slash in it
  // matches nothing. An empty path means no such segment.
  for (const Entry& e : listFolder(out_ + "/" + label + "/" + date))
    if (e.file && e.name == name && endsWith(name, ".flac")) return out_ + "/" + label + "/" + date + "/" + name;
  return {};
}

std::string Store::timelinePath(const std::string& label, const std::string& date) const {
  if (!IsDate(date)) return {};
  const std::string name = "timeline-" + date + ".png";
  const auto files = colonyFiles(label);
  if (std::find(files.begin(), files.end(), name) == files.end()) return {};
  return out_ + "/" + label + "/" + name;
}

// Only builds the path; whether a socket exists there is not checked.
std::string Store::livePath(const std::string& label) const { return out_ + "/" + label + "/live.sock"; }

// Walks the metadata blocks at the start of a FLAC file for the sample rate, sample total and
// comments, without touching the audio. It uses pread, so the descriptor's position is unchanged
// and the caller still owns it. A file cut off within the parts read gives nullopt.
std::optional<FlacHead> ReadFlacHead(int fd) {
  unsigned char magic[4];
  if (::pread(fd, magic, 4, 0) != 4 || std::memcmp(magic, "fLaC", 4) != 0) return std::nullopt;
  FlacHead head;
  off_t at = 4;
  // The bound ends the walk on a damaged file whose last-block flag never comes; what was found by
  // then is still returned.
  for (int blocks = 0; blocks < 32; ++blocks) {
    unsigned char h[4];
    if (::pread(fd, h, 4, at) != 4) return std::nullopt;
    const bool last = (h[0] & 0x80) != 0;
    const int type = h[0] & 0x7F;
    // Block headers hold a flag bit, a 7-bit type and a 24-bit big-endian length that does not
    // count the header itself.
    const std::uint32_t length = (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    at += 4;
    if (type == 0 && length >= 18) {
      unsigned char s[18];
      if (::pread(fd, s, 18, at) != 18) return std::nullopt;
      // The rate is 20 bits across three bytes: 0x0B, 0xB8 and a high nibble of 0 give 45,056 +
      // 2,944 + 0 = 48,000. The sample total is the 36 bits from the low nibble of s[13] on.
      head.rate = (std::uint32_t{s[10]} << 12) | (std::uint32_t{s[11]} << 4) | (s[12] >> 4);
      head.samples = (std::uint64_t{s[13] & 0x0Fu} << 32) | (std::uint64_t{s[14]} << 24) |
                     (std::uint64_t{s[15]} << 16) | (std::uint64_t{s[16]} << 8) | s[17];
    } else if (type == 4 && length <= 65536) {
      std::string c(length, '\0');
      if (::pread(fd, c.data(), length, at) != static_cast<ssize_t>(length)) return std::nullopt;
      auto le32 = [&](std::size_t p) -> std::uint32_t {
        // Past the end it gives a value larger than any block accepted here, so the length tests
        // below fail without a separate error path.
        if (p + 4 > c.size()) return 0xFFFFFFFF;
        return std::uint32_t{static_cast<unsigned char>(c[p])} |
               std::uint32_t{static_cast<unsigned char>(c[p + 1])} << 8 |
               std::uint32_t{static_cast<unsigned char>(c[p + 2])} << 16 |
               std::uint32_t{static_cast<unsigned char>(c[p + 3])} << 24;
      };
      std::size_t p = 0;
      // Lengths inside the comment block are little-endian, unlike the rest of FLAC. If the vendor
      // text does not fit, the stream values found so far are returned without comments.
      const std::uint32_t vendor = le32(p);
      if (vendor > c.size()) return head;
      p += 4 + vendor;
      const std::uint32_t count = le32(p);
      p += 4;
      for (std::uint32_t i = 0; i < count && i < 1024; ++i) {
        const std::uint32_t n = le32(p);
        // n is tested alone first, then together with its position, so a length running past the
        // block ends the loop and keeps the comments already read.
        if (n > c.size() || p + 4 + n > c.size()) break;
        const std::string comment = c.substr(p + 4, n);
        p += 4 + n;
        const auto eq = comment.find('=');
        if (eq == std::string::npos) continue;
        std::string key = comment.substr(0, eq);
        // Vorbis comment names ignore case, so keys are stored in capitals and segments() can look
        // up VORBLIN_START directly. When a name occurs twice the later value stays.
        for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        head.comments[key] = comment.substr(eq + 1);
      }
    }
    at += length;
    if (last) break;
  }
  return head;
}

}  // namespace vorblin::web
