#pragma once
// Reads recorded audio files block by block, as the 16-bit samples that the
// live capture would have delivered. Uses libsndfile (WAV, FLAC, OGG, AIFF,
// ...); the file's own sample rate stands in for the capture's rate.
//
// Integer encodings are converted to 16 bits by libsndfile (wider samples keep
// their upper 16 bits). Floating-point encodings are not scaled by libsndfile
// when read as integers (a full-scale float file would come back as -1, 0 and
// 1), so those are read as floats and converted here: x * 32768 rounded to
// the nearest integer (ties to even) and clamped to -32768..32767, the exact
// inverse of libsndfile's own 16-bit to float conversion; NaN reads as 0 and
// an infinity as full scale, and such samples are counted. Lossy encodings
// (MP3, Ogg Vorbis, Opus) decode to floats that may pass full scale; they
// take the same float path, so their overs are clipped to full scale
// instead of wrapping round to the other sign.
//
// Damaged files are read as far as they go: a decoder error after some
// audio ends the reading there (the blocks read so far stand), and a WAV
// or AIFF whose sound data is cut short by the end of the file is read to
// its end; both are reported by damage(). A WAV whose header says its data chunk is
// empty while bytes follow (a recorder that lost power before it could
// write the size) is read to the end of the file, and headerWarning() says
// so.
//
// No Qt here: the fuzz target builds this file on its own.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block.h"

typedef struct sf_private_tag SNDFILE;
struct SF_INFO;

namespace vorblin {

// The byte range that an in-memory reader serves to libsndfile.
struct AudioReaderMemory {
  const unsigned char* data = nullptr;
  std::int64_t size = 0;
  std::int64_t pos = 0;
};

// A file that cannot be read; what() is the reason, without the file name.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioFormat {
  std::uint32_t sampleRate = 0;
  int channels = 0;
  std::int64_t frames = 0;     // as the header states; reading may find fewer; 0 when unknown
  bool lengthKnown = true;     // false for a stream whose header has no length (a FLAC written to a pipe)
  bool floatingPoint = false;  // read as floats: float and double encodings, and the lossy ones
  int sndfileFormat = 0;       // libsndfile's SF_FORMAT_* code: container | encoding
};

class AudioReader {
 public:
  // Opens a file. Throws ReadError when it is missing, unreadable, not a
  // supported audio file, or has no channels or a sample rate of 0.
  explicit AudioReader(const std::string& path);
  // Reads an audio file held in memory (libsndfile's virtual I/O). The bytes
  // must outlive the reader.
  AudioReader(const void* data, std::size_t size);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  const AudioFormat& format() const { return format_; }

  // The channel that nextBlock() delivers, 0-based; the first by default.
  // Throws ReadError when the file has no such channel.
  void selectChannel(int channel);

  // Writes the next kBlockSamples samples of the selected channel to
  // out[0..511] and returns true; returns false when fewer than a whole block
  // remain (a final partial block is dropped). Throws ReadError on a read
  // error. `out` may hold anything when it returns false.
  bool nextBlock(Sample* out);

  // Frames consumed so far (whole blocks only).
  std::int64_t framesRead() const { return framesRead_; }

  // NaN or infinite samples of the selected channel read so far.
  std::int64_t nonFiniteSamples() const { return nonFinite_; }

  // After the reading: what kept it from the end of the audio the header
  // announces ("1.25 s from 8.40 s on not read: flac decoder lost sync");
  // empty when the file was read whole.
  std::string damage() const;

  // A header fault that was worked round ("the header says the data chunk
  // is empty; read the 320000 bytes that follow it"); empty when none.
  const std::string& headerWarning() const { return headerWarning_; }

  // The broadcast-wave origination date ("yyyy-mm-dd") and time
  // ("hh:mm:ss") as the file holds them; false when it has no bext chunk or
  // an empty date.
  bool broadcastOrigin(std::string& date, std::string& time) const;

 private:
  void checkOpened(const SF_INFO& info);
  void closeAll();

  int fd_ = -1;
  SNDFILE* file_ = nullptr;
  AudioReaderMemory memory_;
  AudioFormat format_;
  int channel_ = 0;
  std::int64_t framesRead_ = 0;
  std::int64_t nonFinite_ = 0;
  std::int64_t framesDecoded_ = 0;    // all frames libsndfile gave, partial block included
  std::int64_t declaredFrames_ = -1;  // what the header announces when it is more than the file holds
  std::string decoderError_;          // the error that ended the reading early
  std::string headerWarning_;
  struct PatchedFile {  // a descriptor with a few header bytes replaced
    int fd = -1;
    std::int64_t size = 0, pos = 0;
    std::int64_t patchOffset = 0;
    unsigned char patch[8]{};
    int patchBytes = 0;
  } patched_;
  bool fillChunk();  // reads the next chunk of frames; false when none is left

  // Frames are read kChunkBlocks blocks at a time (fewer calls into
  // libsndfile) and handed out block by block.
  static constexpr int kChunkBlocks = 16;
  std::vector<short> shorts_;  // interleaved frames of the chunk
  std::vector<float> floats_;
  std::int64_t chunkFrames_ = 0;  // frames in the chunk
  std::int64_t chunkPos_ = 0;     // first frame not yet handed out
  bool ended_ = false;            // the last chunk has been read
};

// Reads a whole in-memory file through AudioReader, channel 0, and returns the
// number of complete blocks; a file the reader refuses gives -1. The fuzz
// target and the corpus replay test drive the reading path through this.
std::int64_t CountBlocksInMemory(const void* data, std::size_t size);

}  // namespace vorblin
