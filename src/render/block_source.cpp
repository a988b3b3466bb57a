/*
 * Hands out audio in blocks of kBlockSamples, either straight from the reader or through a soxr
 * rate converter. Whether soxr_ is set picks the path for the whole life of the object. With a
 * converter, nextBlock() calls fill() until a whole block is pending; fill() appends converted
 * samples and drains the filter once the reader has no more.
 */
#include "render/block_source.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace vorblin {
namespace {

// NaN is tested for because clamp lets it through and converting it to an integer is undefined.
// 1.0 scales to 32768 and is clamped to 32767.
Sample toSample(float x) {
  const double v = static_cast<double>(x) * 32768.0;
  return static_cast<Sample>(std::isnan(v) ? 0.0 : std::nearbyint(std::clamp(v, -32768.0, 32767.0)));
}

}  // namespace

BlockSource::BlockSource(AudioReader& reader, std::uint32_t targetRate)
    : reader_(reader), rate_(reader.format().sampleRate) {
  if (targetRate == 0 || targetRate == rate_) return;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread
  soxr_ = soxr_create(static_cast<double>(rate_), static_cast<double>(targetRate), 1, &error, &io, &quality, &runtime);
  if (error || !soxr_) throw ReadError(std::string("cannot convert the sample rate (") + (error ? error : "?") + ")");
  rate_ = targetRate;
  in_.resize(kBlockSamples);
  // Room for one input block's output at the highest ratio, and more.
  const double ratio = static_cast<double>(targetRate) / reader.format().sampleRate;
  // From 8000 to 48000 Hz the ratio is 6, so 512 samples need 3072 places and out_ gets 4096.
  out_.resize(static_cast<std::size_t>(std::ceil(kBlockSamples * ratio)) + 1024);
}

BlockSource::~BlockSource() {
  if (soxr_) soxr_delete(soxr_);
}

bool BlockSource::fill() {
  if (flushed_) return false;
  std::size_t produced = 0;
  if (!inputDone_) {
    if (reader_.nextBlock(block_.data())) {
      for (int i = 0; i < kBlockSamples; ++i)
        in_[static_cast<std::size_t>(i)] = block_[static_cast<std::size_t>(i)] / 32768.0f;
      std::size_t used = 0;
      const soxr_error_t e = soxr_process(soxr_, in_.data(), kBlockSamples, &used, out_.data(), out_.size(), &produced);
      if (e) throw ReadError(std::string("sample rate conversion failed (") + e + ")");
      // soxr takes the whole input when the output has room for it.
      if (used != static_cast<std::size_t>(kBlockSamples)) throw ReadError("sample rate conversion fell behind");
    } else {
      inputDone_ = true;
    }
  }
  // Not an else: the call that finds the reader empty goes straight on to drain.
  if (inputDone_) {
    // Drain what the filter still holds; no more input.
    const soxr_error_t e = soxr_process(soxr_, nullptr, 0, nullptr, out_.data(), out_.size(), &produced);
    if (e) throw ReadError(std::string("sample rate conversion failed (") + e + ")");
    // This call still returns true; the next one returns false.
    if (produced == 0) flushed_ = true;
  }
  // Samples already handed out are dropped before new ones are added, so pending_ does not grow
  // with the recording.
  if (pendingStart_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
    pendingStart_ = 0;
  }
  for (std::size_t i = 0; i < produced; ++i) pending_.push_back(toSample(out_[i]));
  return true;
}

bool BlockSource::nextBlock(Sample* out) {
  if (!soxr_) return reader_.nextBlock(out);
  // Converted samples left at the end that do not fill a block are not handed out.
  while (pending_.size() - pendingStart_ < static_cast<std::size_t>(kBlockSamples))
    if (!fill()) return false;
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_), kBlockSamples, out);
  pendingStart_ += kBlockSamples;
  return true;
}

}  // namespace vorblin
