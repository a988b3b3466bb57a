#pragma once
// What one destination follows: every colony folder under --out, each with
// its band rows and its events, and the destination's durable cursor for
// each. The cursor is the position up to which the destination has
// acknowledged the rows; the reader may run ahead of it while rows are on
// their way, and goes back to it when they did not arrive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "publish/options.h"
#include "publish/row_stream.h"

namespace vorblin::publish {

// One line on stderr (the journal), whole, from any thread.
void LogLine(const std::string& text);

struct Stream {
  std::string key;  // the cursor's file name: COLONY.bands, COLONY.events
  std::unique_ptr<RowStream> reader;
  Cursor acked;
};

struct ColonyFeed {
  std::string label;
  std::string dir;
  Stream bands;
  Stream events;
};

// The colony folders under `out`: those with a usable label that hold a
// bands file, an events file or a status file.
// Folders named in `known` are taken as they are, without a look inside.
std::vector<std::string> FindColonies(const std::string& out, const std::set<std::string>& known = {});

class Feeds {
 public:
  static constexpr int kSaveEvery = 500;
  // `destination` names the cursors' folder under the state folder. With
  // `fromNow`, a colony found at the first look that has no cursor starts at
  // the end of its files; colonies that appear later start at their
  // beginning.
  Feeds(const Options& options, std::string destination, bool fromNow);
  bool open(std::string& error);
  // Adds colonies that appeared since the last look (at most once a second).
  void rescan();
  std::vector<std::unique_ptr<ColonyFeed>>& colonies() { return colonies_; }

  // The destination took everything up to `c`. The cursors are saved at
  // once with `now`, otherwise once a second or every kSaveEvery
  // acknowledgements, whichever comes first: after a crash at most that many
  // rows are sent again.
  void acked(Stream& s, const Cursor& c, bool now = false);
  // Reads again from the acknowledged cursor.
  static void rewind(Stream& s) { s.reader->seek(s.acked); }
  // Saves the cursors when any changed; with `dueOnly` only when the last
  // save is a second old.
  void flush(bool dueOnly = false);

 private:
  void save();
  const Options& options_;
  CursorStore store_;
  bool fromNow_;
  std::vector<std::unique_ptr<ColonyFeed>> colonies_;
  std::set<std::string> known_;
  std::chrono::steady_clock::time_point scannedAt_;
  bool scanned_ = false;
  bool dirty_ = false;
  bool saveFailing_ = false;
  int unsaved_ = 0;  // acknowledgements since the last save
  std::chrono::steady_clock::time_point savedAt_;
};

// Seconds to wait before the next try after `failures` failures in a row:
// 1, 2, 4, ... up to 60.
int BackoffSeconds(int failures);

}  // namespace vorblin::publish
