#pragma once
// Tags that a recording carries besides its samples, for its start time:
// Vorbis comments of FLAC (libFLAC's metadata reader), Ogg Vorbis
// (libvorbisfile) and Opus files (libopusfile), and the RIFF chunks of a WAV
// (render/riff_chunks.h).

#include <optional>
#include <string>

namespace vorblin {

// The value of the Vorbis comment `key` (compared without regard to case,
// as Vorbis comments are) in the FLAC, Ogg Vorbis or Opus file at `path`; nothing when the file is none of them or has
// no such comment.
std::optional<std::string> ReadVorbisComment(const std::string& path, const std::string& key);

}  // namespace vorblin
