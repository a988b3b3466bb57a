#pragma once
// DIR/LABEL/timeline-DATE.rows: what the day's timeline needs, kept on disk
// as the rows finish, so that a restart (a clean stop, a kill, a power cut)
// paints the whole day again without analysing any recording again.
//
// The file is a sequence of records of 1072 bytes, in the machine's byte
// order (the file belongs to the machine that writes it):
//   8 bytes  "VBTLROW1"
//   int64    row length in microseconds
//   int64    row number (rows since 1970-01-01T00:00:00Z)
//   int64    blocks
//   129 doubles: the sums of the magnitudes of bins 1..129 over the blocks
//   uint64   FNV-1a hash of the bytes before it
// One record holds one segment's blocks in one row; a row that several
// segments (or runs) reached has one record for each, in the order they
// were recorded, and their sums add up as the renderer adds up its files.
// Each record is written whole with one write(2) and synced; a torn record
// at the end (a power cut during the write) is cut off when the file is read.

#include <cstdint>
#include <string>

#include "summary/timeline.h"

namespace vorblin::monitor {

inline constexpr std::size_t kTimelineRecordBytes = 8 + 3 * 8 + kTimelineBins * 8 + 8;

struct TimelineRowsRead {
  std::int64_t records = 0;  // records added to the rows
  std::int64_t skipped = 0;  // whole records of another row length, or damaged
  std::string error;         // why the file could not be read; "" when it was (or does not exist)
};

// Adds every record of `path` whose row length is `into`'s to `into`; cuts a
// torn last record off the file.
TimelineRowsRead ReadTimelineRows(const std::string& path, TimelineRows& into);

// Appends one record and syncs it (and the folder, for a new file); "" or
// the reason it could not be written (nothing of it stays then).
std::string AppendTimelineRow(const std::string& path, std::int64_t rowMicros, std::int64_t row,
                              const TimelineRows::RowSums& sums, std::int64_t blocks);

}  // namespace vorblin::monitor
