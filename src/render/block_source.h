#pragma once
// The blocks of 512 samples that the analysis takes from a file: those of the
// file itself, or, with a target rate, those of the file converted to that
// rate first (libsoxr, very high quality), as if the recording had been made
// at that rate.
//
// The conversion works on the 16-bit samples of the chosen channel, as
// reals (sample / 32768), and gives back 16-bit samples as the reader makes
// them from float files: x * 32768 rounded to the nearest integer, ties to
// even, clamped. It runs on one thread, so its result does not depend on the
// machine's load.

#include <cstdint>
#include <vector>

#include "render/audio_reader.h"

#include "values/command_values.h"

typedef struct soxr* soxr_t;

namespace vorblin {

// Rates --resample takes: 1000 to 384000 Hz.
inline constexpr std::uint32_t kMinResampleRate = kLowestRate, kMaxResampleRate = kHighestRate;

class BlockSource {
 public:
  // `targetRate` 0, or the file's own rate: no conversion. Throws ReadError
  // when the converter cannot be set up.
  BlockSource(AudioReader& reader, std::uint32_t targetRate);
  ~BlockSource();
  BlockSource(const BlockSource&) = delete;
  BlockSource& operator=(const BlockSource&) = delete;

  // The rate of the blocks that nextBlock() gives.
  std::uint32_t rate() const { return rate_; }
  // As AudioReader::nextBlock: false when no whole block is left.
  bool nextBlock(Sample* out);

 private:
  bool fill();  // converts more input; false at the end

  AudioReader& reader_;
  std::uint32_t rate_;
  soxr_t soxr_ = nullptr;
  bool inputDone_ = false, flushed_ = false;
  std::vector<Sample> pending_;  // converted samples not yet handed out
  std::size_t pendingStart_ = 0;
  std::vector<float> in_, out_;
  SampleBuffer block_{};
};

}  // namespace vorblin
