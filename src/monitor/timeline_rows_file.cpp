/*
 * Keeps finished timeline rows on disk as fixed-size, hashed records, so that each can be found by
 * offset and judged by itself. AppendTimelineRow builds a record in memory and adds it with one
 * write; ReadTimelineRows walks the file from the start and feeds the good records to a
 * TimelineRows. Both cut off a partial tail, because nothing but the distance from the start marks
 * where a record begins.
 */
#include "monitor/timeline_rows_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "output/pending_output.h"

namespace vorblin::monitor {

namespace {

constexpr char kMagic[8] = {'V', 'B', 'T', 'L', 'R', 'O', 'W', '1'};

std::uint64_t fnv1a(const unsigned char* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

TimelineRowsRead ReadTimelineRows(const std::string& path, TimelineRows& into) {
  TimelineRowsRead result;
  // Opened for writing too, since a torn tail is cut off here; a file that does not exist gives
  // zero records and no error.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) result.error = "cannot read " + path + ": " + std::strerror(errno);
    return result;
  }
  std::vector<unsigned char> record(kTimelineRecordBytes);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, record.data(), record.size(), offset);
    if (n < 0) {
      result.error = "cannot read " + path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) < record.size()) {
      // What a write cut short left: it never counted.
      (void)::ftruncate(fd, offset);
      break;
    }
    offset += n;
    std::int64_t rowMicros = 0, row = 0, blocks = 0;
    std::uint64_t hash = 0;
    std::memcpy(&rowMicros, record.data() + 8, 8);
    std::memcpy(&row, record.data() + 16, 8);
    std::memcpy(&blocks, record.data() + 24, 8);
    std::memcpy(&hash, record.data() + kTimelineRecordBytes - 8, 8);
    // The hash covers the first 1064 bytes, all but itself. The offset has already moved on, so a
    // rejected record costs only itself and reading resumes at the next one.
    if (std::memcmp(record.data(), kMagic, 8) != 0 || hash != fnv1a(record.data(), kTimelineRecordBytes - 8) ||
        blocks <= 0 || rowMicros != into.rowMicros()) {
      ++result.skipped;
      continue;
    }
    TimelineRows::RowSums sums{};
    std::memcpy(sums.data(), record.data() + 32, sizeof(double) * kTimelineBins);
    into.addRow(row, sums, blocks);
    ++result.records;
  }
  ::close(fd);
  return result;
}

std::string AppendTimelineRow(const std::string& path, std::int64_t rowMicros, std::int64_t row,
                              const TimelineRows::RowSums& sums, std::int64_t blocks) {
  unsigned char record[kTimelineRecordBytes];
  std::memcpy(record, kMagic, 8);
  std::memcpy(record + 8, &rowMicros, 8);
  std::memcpy(record + 16, &row, 8);
  std::memcpy(record + 24, &blocks, 8);
  std::memcpy(record + 32, sums.data(), sizeof(double) * kTimelineBins);
  const std::uint64_t hash = fnv1a(record, kTimelineRecordBytes - 8);
  std::memcpy(record + kTimelineRecordBytes - 8, &hash, 8);

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat st {};
  const bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
  // A torn record left at the end by a power cut would shift every later
  // one: the file is cut back to whole records first.
  if (st.st_size % static_cast<off_t>(kTimelineRecordBytes) != 0)
    (void)::ftruncate(fd, st.st_size - st.st_size % static_cast<off_t>(kTimelineRecordBytes));
  // With 2500 bytes on disk, 2500 % 1072 = 356, so the file was cut to 2144 and O_APPEND puts this
  // record at that whole multiple.
  const ssize_t written = ::write(fd, record, sizeof record);
  std::string problem;
  if (written != static_cast<ssize_t>(sizeof record)) {
    // A short write sets no errno, so it is reported as a full disk.
    problem = "cannot append to " + path + ": " + std::strerror(written < 0 ? errno : ENOSPC);
    // The size is read again because the cut above may have changed it.
    if (written > 0 && ::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size - written);
  } else if (::fdatasync(fd) != 0) {
    problem = "cannot sync " + path + ": " + std::strerror(errno);
  }
  ::close(fd);
  if (problem.empty() && fresh) SyncFolderOf(path);
  return problem;
}

}  // namespace vorblin::monitor
