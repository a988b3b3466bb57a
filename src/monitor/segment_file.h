#pragma once
// Recording files: 16-bit mono FLAC through libsndfile, written under the
// pending-output facility's temporary name in their folder (a named one, so
// that a power cut leaves the samples for the next start to recover) and
// named when complete, and the names and folders they live in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/block.h"
#include "output/pending_output.h"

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
// The same in the folder `dayFolder` (the local date of the segment's start:
// the name stays UTC, the day is the monitor's).
std::string SegmentPath(const std::string& out, const std::string& colony, std::int64_t utcMs,
                        const std::string& dayFolder);
// `wanted`, or the first of "NAME-2.flac", "NAME-3.flac", ... for which
// neither the name nor its ".partial.flac" is taken (two segments that start
// in the same second): the name a segment gets on disk, chosen when it
// starts so that its band rows name it.
std::string FreeSegmentPath(const std::string& wanted);
// The same name with ".partial.flac" for a recording that ended unexpectedly.
std::string PartialPathFor(const std::string& finalPath);
// A segment's temporary: the facility's ".NAME.flac.vorblin-tmp.XXXXXX" (or
// ".NAME.flac.part", as earlier versions named them) for a segment NAME.flac;
// not the temporaries of partial files being made.
bool IsTemporaryName(const std::string& fileName);
// The segment a temporary stands for (its folder and NAME.flac).
std::string FinalPathForTemporary(const std::string& temporaryPath);
// Where a leftover without audio is moved aside: NAME.flac.empty.
std::string EmptyPathFor(const std::string& finalPath);
// The samples a FLAC (or any audio) file holds as far as it decodes;
// false when it cannot be opened at all.
bool CountDecodable(const std::string& path, std::uint64_t& samples);

// Creates the folder and its parents; false with errno set on failure.
bool MakeFolders(const std::string& path);

// One segment being written. Not copyable.
class SegmentFile {
 public:
  SegmentFile() = default;
  ~SegmentFile();  // abandons an open segment as partial
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // Creates the temporary for `finalPath` (and its folder) once the disk
  // has room for a second of sound. On failure returns false and error()
  // says why (diskFull() tells a full disk); nothing is left behind.
  // `unnamed`: a temporary without a name (for copies that must appear whole
  // or not at all even after a power cut).
  // `tags`: the file's Vorbis comments ("KEY=value" each), written into it
  // as soon as the encoder has put out its metadata (see monitor/flac_tags.h).
  bool open(const std::string& finalPath, std::uint32_t rate, bool unnamed = false, std::vector<std::string> tags = {});
  bool isOpen() const { return file_ != nullptr; }
  // Appends samples; false on a write error (error() says why).
  bool write(const Sample* data, std::size_t count);
  // Finishes the file (sync, close) and renames it to its final name; returns
  // the final path, or "" with error() set. If the final name is taken, the
  // file gets a "-2", "-3" ... before ".flac". When the encoder's last
  // frames cannot be written, what reached the disk is kept as a partial
  // file (error() says so); when the name cannot be given, the file stays
  // under its temporary name for the next start's recovery.
  std::string complete();
  // After a write error: closes what was written and keeps it under the
  // ".partial.flac" name; returns that path, or "" (error() says why, the
  // temporary then stays where it is). A file without a decodable sample is
  // removed instead ("" and keptSamples() 0, error() empty).
  // keptSamples() then tells the samples the kept file really holds.
  std::string abandon();
  // Puts a complete copy under `path` if that name is free (false when it
  // is taken; the copy stays pending). For the recovery.
  bool completeAs(const std::string& path);
  // Closes and removes the temporary (for copies that turned out useless).
  void discard();

  std::uint64_t samples() const { return samples_; }
  std::uint64_t keptSamples() const { return kept_; }
  const std::string& finalPath() const { return final_; }
  // The temporary's name ("" while none is open).
  const std::string& temporaryPath() const;
  const std::string& error() const { return error_; }
  bool diskFull() const { return diskFull_; }

 private:
  bool closeEncoder();
  // Puts the tags into the file once its metadata is there.
  void writeTags();
  // Keeps what the temporary decodes to as a partial file (its path), or
  // removes a temporary without a sample ("").
  std::string keepWhatDecodes();

  sf_private_tag* file_ = nullptr;
  std::unique_ptr<PendingOutput> pending_;
  std::string final_, error_;
  std::uint64_t samples_ = 0, kept_ = 0;
  bool diskFull_ = false;
  std::vector<std::string> tags_;
  bool tagsPending_ = false;
};

// What became of a leftover temporary found at start.
struct Recovery {
  std::string temporary;
  std::string partial;  // the readable file made of it; empty when none
  std::uint64_t samples = 0;
  std::string aside;  // where a leftover without audio was moved
  std::string error;  // why it could not be dealt with (tried again at the next start)
};

// Turns every leftover temporary under DIR/LABEL/*/ into a complete, readable
// "...partial.flac" holding every sample that can still be decoded. The copy
// appears whole or not at all, and the leftover is removed only once the
// copy is on the disk; a leftover whose copy an earlier, interrupted
// recovery already made is only removed, so that a power cut at any point
// leaves each sample in exactly one file. A leftover without a decodable
// sample is moved aside as NAME.flac.empty, once.
// `crashPoint`, for tests, is called at the steps where a power cut matters
// ("copied": the copy is written but has no name; "named": it has its name,
// the leftover is still there).
// The Vorbis comments a segment gets: VORBLIN_COLONY, VORBLIN_START (the UTC
// time of its first sample, milliseconds), VORBLIN_RATE, VORBLIN_DEVICE and
// ENCODER ("vorblin-monitor VERSION").
std::vector<std::string> SegmentTags(const std::string& colony, std::int64_t startUtcMs, std::uint32_t rate,
                                     const std::string& device);

std::vector<Recovery> RecoverTemporaries(const std::string& out, const std::string& colony,
                                         const std::function<void(const char*)>& crashPoint = {});

}  // namespace vorblin::monitor
