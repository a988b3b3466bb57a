#pragma once
// The Vorbis comments of the monitor's FLAC segments ("VORBLIN_COLONY=7",
// "VORBLIN_START=2026-05-14T06:30:00.123Z", ...), written into the file's
// VORBIS_COMMENT metadata block while the file is being recorded.
//
// libsndfile writes only its fixed fields (title, comment, ...) into a FLAC
// file, so the segment is opened with a placeholder comment of
// kFlacTagRoom bytes; once the encoder has written the metadata, the block
// is replaced in place by the real comments and a PADDING block that fills
// the rest. The audio frames do not move and do not change.

#include <string>
#include <vector>

namespace vorblin::monitor {

inline constexpr std::size_t kFlacTagRoom = 1024;

// The placeholder comment text to give the encoder (kFlacTagRoom bytes).
std::string FlacTagPlaceholder();

// Replaces the VORBIS_COMMENT block of the FLAC stream in `fd` (which holds
// the placeholder) by `comments` ("KEY=value" each), keeping the vendor
// string. Values that do not fit the room are cut (at a UTF-8 character).
// Returns "" when done, "not yet" when the metadata is not on disk yet, or
// the reason it cannot be done.
std::string WriteFlacComments(int fd, const std::vector<std::string>& comments);

// The comments of a FLAC file ("KEY=value" each, as stored); empty when the
// file has none or cannot be read.
std::vector<std::string> ReadFlacComments(const std::string& path);

}  // namespace vorblin::monitor
