#pragma once
// What the chunks of a RIFF WAVE file say, read directly from the file
// (libsndfile does not hand these out): the format chunk's rate, where the
// data chunk starts and how long its header says it is, the LIST/INFO
// comment (ICMT) and the GUANO metadata chunk ('guan', UTF-8 "Key: value"
// lines). Reads with pread(), so the descriptor's offset is not moved; reads
// at most a bounded amount of text. No Qt here (the fuzz target builds it).

#include <cstdint>
#include <optional>
#include <string>

namespace vorblin {

struct RiffFacts {
  bool wave = false;                     // "RIFF....WAVE"
  std::optional<std::uint32_t> fmtRate;  // samples per second, as stored
  std::uint16_t blockAlign = 0;          // bytes per frame, as stored
  std::int64_t dataOffset = -1;          // the first byte of the samples; -1: no data chunk
  std::int64_t dataSizeField = -1;       // what the data chunk's header says
  std::int64_t dataSizeOffset = -1;      // where that 32-bit field is
  std::int64_t riffSizeOffset = 4;       // where the RIFF chunk's size field is
  std::int64_t fileSize = 0;
  std::string comment;  // ICMT of LIST/INFO, trailing NULs removed
  std::string guano;    // the 'guan' chunk's text
};

// The facts of the file open on `fd`; `wave` false for anything that is not
// RIFF WAVE (then nothing else is filled).
RiffFacts ReadRiffFacts(int fd);

// What the chunks of an AIFF or AIFF-C file say of its length.
struct AiffFacts {
  bool aiff = false;                 // "FORM....AIFF" or "AIFC"
  std::int64_t declaredFrames = -1;  // the COMM chunk's frame count
  std::int64_t heldFrames = -1;      // the whole frames the SSND chunk holds up to the end of the file
};
AiffFacts ReadAiffFacts(int fd);

// The value of `key` in GUANO text ("Key: value" lines, the first ':'
// separates); nothing when the key is absent.
std::optional<std::string> GuanoValue(const std::string& text, const std::string& key);

}  // namespace vorblin
