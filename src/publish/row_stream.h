#pragma once
// Following one colony's dated CSV files (bands-DATE.csv, bands-DATE-2.csv,
// ..., or events-DATE.csv) row by row, as the monitor appends them, and the
// durable cursor that says how far a destination has taken them.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorblin::publish {

// Where a destination stands in a colony's files: the next row to send is
// the one at `offset` of `file`. `inode` tells a file replaced under the same
// name; `lastMs` is the time of the last row taken, so that a replaced file
// is read again from its start without sending older rows twice.
struct Cursor {
  std::string file;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  std::int64_t lastMs = std::numeric_limits<std::int64_t>::min();
  bool operator==(const Cursor&) const = default;
};

// "file offset inode lastMs\n", and back (nothing for a damaged text).
std::string FormatCursor(const Cursor& c);
std::optional<Cursor> ParseCursor(const std::string& text);

// A destination's cursors, all in one small file DIR/cursors (one line
// each: KEY FILE OFFSET INODE LASTMS), replaced whole through PendingOutput
// (synced, put in place, folder synced): one write for every colony.
class CursorStore {
 public:
  explicit CursorStore(std::string dir) : dir_(std::move(dir)) {}
  // Makes the folder and reads the cursors; false with `error` when the
  // folder cannot be made or written, or the file is damaged.
  bool open(std::string& error);
  std::optional<Cursor> load(const std::string& key) const;
  // Sets one cursor; save() writes them all.
  void set(const std::string& key, const Cursor& c) { cursors_[key] = c; }
  bool save(std::string& error) const;

 private:
  std::string dir_;
  std::map<std::string, Cursor> cursors_;
};

struct Row {
  std::string file;
  std::shared_ptr<const std::vector<std::string>> header;
  std::vector<std::string> cells;
  std::int64_t utcMs = 0;
  // Value of the cell named `name`, or nullptr.
  const std::string* cell(const std::string& name) const;
};

// The files of a kind in a colony's folder, in the order they were written:
// KIND-YYYY-MM-DD.csv, then KIND-YYYY-MM-DD-2.csv, -3, ..., by date.
std::vector<std::string> DatedFiles(const std::string& dir, const std::string& kind);

class RowStream {
 public:
  // At the end of a file the folder is looked at again (for a later file, or
  // the file replaced) at most once per `recheck`.
  RowStream(std::string dir, std::string kind, std::chrono::milliseconds recheck = std::chrono::milliseconds(0));
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Reads on from `c` (from the first file when `c` names none).
  void seek(const Cursor& c);
  // Reads only rows written from now on.
  void seekToEnd();
  // The next complete row; false when none is there yet.
  bool next(Row& row);
  // Just after the last row next() gave.
  Cursor position() const;

  // Rows that could not be read (wrong number of cells, bad time), and rows
  // of a replaced file left out because they were taken before.
  std::uint64_t malformed() const { return malformed_; }

 private:
  bool openCurrent();
  void close();
  bool moveToNextFile();

  std::string dir_;
  std::string kind_;
  Cursor pos_;
  int fd_ = -1;
  std::shared_ptr<const std::vector<std::string>> header_;
  std::string buffer_;  // bytes after pos_.offset read but not yet taken
  std::int64_t skipUpToMs_ = std::numeric_limits<std::int64_t>::min();
  std::uint64_t malformed_ = 0;
  std::chrono::milliseconds recheck_;
  std::chrono::steady_clock::time_point checkedAt_{};
};

}  // namespace vorblin::publish
