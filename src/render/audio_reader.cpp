#include "render/audio_reader.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace vorblin {
namespace {

// libsndfile's virtual I/O over a byte range.
struct MemoryIo {
  static sf_count_t length(void* user) { return static_cast<AudioReaderMemory*>(user)->size; }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<AudioReaderMemory*>(user);
    sf_count_t base = 0;
    switch (whence) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = m->pos; break;
      case SEEK_END: base = m->size; break;
      default: return -1;
    }
    // Reject positions before the start or that overflow; a position past the
    // end is allowed, as for files, and simply reads nothing.
    if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset)) return -1;
    m->pos = base + offset;
    return m->pos;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<AudioReaderMemory*>(user);
    if (count <= 0 || m->pos >= m->size) return 0;
    const sf_count_t n = std::min(count, m->size - m->pos);
    std::memcpy(ptr, m->data + m->pos, static_cast<std::size_t>(n));
    m->pos += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return static_cast<AudioReaderMemory*>(user)->pos; }
};

std::string libraryReason() {
  std::string why = sf_strerror(nullptr);
  while (!why.empty() && (why.back() == '.' || why.back() == ' ' || why.back() == '\n')) why.pop_back();
  return why;
}

}  // namespace

AudioReader::AudioReader(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw ReadError(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    ::close(fd_);
    throw ReadError(std::strerror(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw ReadError("is a directory");
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    ::close(fd_);
    throw ReadError("empty file");
  }
  SF_INFO info{};
  file_ = sf_open_fd(fd_, SFM_READ, &info, SF_FALSE);
  checkOpened(info);
}

AudioReader::AudioReader(const void* data, std::size_t size) {
  memory_.data = static_cast<const unsigned char*>(data);
  memory_.size = static_cast<std::int64_t>(size);
  SF_VIRTUAL_IO io{&MemoryIo::length, &MemoryIo::seek, &MemoryIo::read, &MemoryIo::write, &MemoryIo::tell};
  SF_INFO info{};
  file_ = sf_open_virtual(&io, SFM_READ, &info, &memory_);
  checkOpened(info);
}

void AudioReader::checkOpened(const SF_INFO& info) {
  if (!file_) {
    std::string why = libraryReason();
    closeAll();
    // libsndfile's wording for a header whose rate or channel count is 0.
    if (why.find("SF_INFO struct incomplete") != std::string::npos)
      throw ReadError("invalid header: sample rate or channel count is 0");
    throw ReadError("not a supported audio file (" + why + ")");
  }
  if (info.samplerate <= 0) {
    closeAll();
    throw ReadError("sample rate is " + std::to_string(info.samplerate));
  }
  if (info.channels <= 0) {
    closeAll();
    throw ReadError("no audio channels");
  }
  format_.sampleRate = static_cast<std::uint32_t>(info.samplerate);
  format_.channels = info.channels;
  format_.frames = std::max<sf_count_t>(info.frames, 0);
  format_.sndfileFormat = info.format;
  const int sub = info.format & SF_FORMAT_SUBMASK;
  format_.floatingPoint = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
  const std::size_t cells =
      static_cast<std::size_t>(kChunkBlocks) * kBlockSamples * static_cast<std::size_t>(info.channels);
  if (format_.floatingPoint)
    floats_.resize(cells);
  else
    shorts_.resize(cells);
}

void AudioReader::closeAll() {
  if (file_) sf_close(file_);
  file_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

AudioReader::~AudioReader() { closeAll(); }

void AudioReader::selectChannel(int channel) {
  if (channel < 0 || channel >= format_.channels)
    throw ReadError("has " + std::to_string(format_.channels) + (format_.channels == 1 ? " channel" : " channels") +
                    ", no channel " + std::to_string(channel + 1));
  channel_ = channel;
}

bool AudioReader::fillChunk() {
  // Whatever part of a block is left over is dropped: it only ever happens
  // at the end of the file, where a partial block is dropped anyway.
  const sf_count_t want = static_cast<sf_count_t>(kChunkBlocks) * kBlockSamples;
  sf_count_t got;
  if (format_.floatingPoint)
    got = sf_readf_float(file_, floats_.data(), want);
  else
    got = sf_readf_short(file_, shorts_.data(), want);
  if (got < want && sf_error(file_) != SF_ERR_NO_ERROR) {
    std::string why = sf_strerror(file_);
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    throw ReadError("read error (" + why + ")");
  }
  chunkFrames_ = std::max<sf_count_t>(got, 0);
  chunkPos_ = 0;
  // A short read is the end: nothing after it is read, as if the file ended.
  if (got < want) ended_ = true;
  return chunkFrames_ >= kBlockSamples;
}

bool AudioReader::nextBlock(Sample* out) {
  if (chunkFrames_ - chunkPos_ < kBlockSamples && (ended_ || !fillChunk())) return false;
  const int stride = format_.channels;
  const std::size_t first = static_cast<std::size_t>(chunkPos_) * static_cast<std::size_t>(stride) +
                            static_cast<std::size_t>(channel_);
  if (format_.floatingPoint) {
    for (int i = 0; i < kBlockSamples; ++i) {
      const double v = static_cast<double>(floats_[first + static_cast<std::size_t>(i * stride)]) * 32768.0;
      if (!std::isfinite(v)) ++nonFinite_;
      const double r = std::isnan(v) ? 0.0 : std::nearbyint(std::clamp(v, -32768.0, 32767.0));
      out[i] = static_cast<Sample>(r);
    }
  } else {
    for (int i = 0; i < kBlockSamples; ++i) out[i] = shorts_[first + static_cast<std::size_t>(i * stride)];
  }
  chunkPos_ += kBlockSamples;
  framesRead_ += kBlockSamples;
  return true;
}

bool AudioReader::broadcastOrigin(std::string& date, std::string& time) const {
  SF_BROADCAST_INFO info{};
  if (sf_command(file_, SFC_GET_BROADCAST_INFO, &info, sizeof info) != SF_TRUE) return false;
  // Fixed-width fields, not necessarily terminated.
  const auto field = [](const char* p, std::size_t n) {
    std::string s(p, strnlen(p, n));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
  };
  date = field(info.origination_date, sizeof info.origination_date);
  time = field(info.origination_time, sizeof info.origination_time);
  return !date.empty();
}

std::int64_t CountBlocksInMemory(const void* data, std::size_t size) {
  try {
    AudioReader reader(data, size);
    SampleBuffer block{};
    std::int64_t blocks = 0;
    while (reader.nextBlock(block.data())) ++blocks;
    return blocks;
  } catch (const ReadError&) {
    return -1;
  }
}

}  // namespace vorblin
