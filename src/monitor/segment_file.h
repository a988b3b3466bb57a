#pragma once
// Recording files: 16-bit mono FLAC through libsndfile, written under a
// temporary name in their folder and renamed when complete, and the names
// and folders they live in.

#include <cstdint>
#include <string>
#include <vector>

#include "core/block.h"

struct sf_private_tag;

namespace vorblin::monitor {

// "2026-12-16" and "2026-12-16T01-02-03Z" for a UTC time in milliseconds since
// the epoch (the milliseconds are dropped).
std::string UtcDate(std::int64_t utcMs);
std::string UtcStamp(std::int64_t utcMs);
// RFC 3339 in UTC with milliseconds when they are not zero:
// "2026-12-16T01:02:03Z", "2026-12-16T01:02:03.250Z".
std::string Rfc3339(std::int64_t utcMs);

// DIR/LABEL/YYYY-MM-DD/LABEL_YYYY-MM-DDTHH-MM-SSZ.flac for a segment whose
// first sample was taken at utcMs.
std::string SegmentPath(const std::string& out, const std::string& colony, std::int64_t utcMs);
// The same name with ".partial.flac" for a recording that ended unexpectedly.
std::string PartialPathFor(const std::string& finalPath);
// The temporary a segment is written under: ".NAME.part" in the same folder.
std::string TemporaryPathFor(const std::string& finalPath);
bool IsTemporaryName(const std::string& fileName);
std::string FinalPathForTemporary(const std::string& temporaryPath);

// Creates the folder and its parents; false with errno set on failure.
bool MakeFolders(const std::string& path);

// One segment being written. Not copyable.
class SegmentFile {
 public:
  SegmentFile() = default;
  ~SegmentFile();  // abandons an open segment as partial
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // Creates the temporary for `finalPath` (and its folder). On failure
  // returns false and error() says why; nothing is left behind.
  bool open(const std::string& finalPath, std::uint32_t rate);
  bool isOpen() const { return file_ != nullptr; }
  // Appends samples; false on a write error (error() says why).
  bool write(const Sample* data, std::size_t count);
  // Finishes the file (sync, close) and renames it to its final name; returns
  // the final path, or "" with error() set. If the final name is taken, the
  // file gets a "-2", "-3" ... before ".flac".
  std::string complete();
  // After a write error: closes what was written and keeps it under the
  // ".partial.flac" name; returns that path, or "" (error() says why, the
  // temporary then stays where it is).
  std::string abandon();
  // Closes and removes the temporary (for copies that turned out useless).
  void discard();

  std::uint64_t samples() const { return samples_; }
  const std::string& finalPath() const { return final_; }
  const std::string& error() const { return error_; }

 private:
  std::string finish(const std::string& wanted);

  sf_private_tag* file_ = nullptr;
  std::string final_, temp_, error_;
  std::uint64_t samples_ = 0;
};

// What became of a leftover temporary found at start.
struct Recovery {
  std::string temporary;
  std::string partial;     // the readable file made of it; empty when it failed
  std::uint64_t samples = 0;
  std::string error;       // why it could not be turned into a partial file
};

// Turns every leftover temporary under DIR/LABEL/*/ into a complete, readable
// "...partial.flac" holding every sample that can still be decoded. The
// leftover is removed only once the partial file is complete on disk; when it
// cannot be decoded it is left where it is.
std::vector<Recovery> RecoverTemporaries(const std::string& out, const std::string& colony);

}  // namespace vorblin::monitor
