#include "render/audio_reader.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "render/riff_chunks.h"

namespace vorblin {
namespace {

// libsndfile's virtual I/O over a byte range.
struct MemoryIo {
  static sf_count_t length(void* user) { return static_cast<AudioReaderMemory*>(user)->size; }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<AudioReaderMemory*>(user);
    sf_count_t base = 0;
    switch (whence) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = m->pos;
        break;
      case SEEK_END:
        base = m->size;
        break;
      default:
        return -1;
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

// libsndfile's virtual I/O over a descriptor, with a few bytes of the
// header replaced (a WAV data size the recorder never wrote).
template <class Patched>
struct PatchedIo {
  static Patched& self(void* user) { return *static_cast<Patched*>(user); }
  static sf_count_t length(void* user) { return self(user).size; }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    Patched& p = self(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? p.pos : whence == SEEK_END ? p.size : -1;
    if (base < 0 || (offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset)) return -1;
    p.pos = base + offset;
    return p.pos;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* user) {
    Patched& p = self(user);
    if (count <= 0 || p.pos >= p.size) return 0;
    auto* to = static_cast<unsigned char*>(ptr);
    sf_count_t done = 0;
    const sf_count_t want = std::min(count, p.size - p.pos);
    while (done < want) {
      const ssize_t n =
          ::pread(p.fd, to + done, static_cast<std::size_t>(want - done), static_cast<off_t>(p.pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    for (int i = 0; i < p.patchBytes; ++i) {
      const std::int64_t at = p.patchOffset + i;
      if (at >= p.pos && at < p.pos + done) to[at - p.pos] = p.patch[i];
    }
    p.pos += done;
    return done;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return self(user).pos; }
};

std::string seconds(std::int64_t frames, std::uint32_t rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(frames) / rate);
  return buf;
}

bool readsAsFloat(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    // Lossy decoders give floats that may pass full scale.
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
      return true;
    default:
      return false;
  }
}

// libsndfile keeps the reason of a failed open in one buffer for the whole
// process: opens, and the reading of that reason, take turns.
std::mutex gOpenMutex;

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
  const RiffFacts riff = S_ISREG(st.st_mode) ? ReadRiffFacts(fd_) : RiffFacts{};
  if (riff.wave && riff.fmtRate && *riff.fmtRate > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    closeAll();
    throw ReadError("invalid header: a sample rate of " + std::to_string(*riff.fmtRate) + " Hz");
  }
  const std::int64_t avail = riff.dataOffset >= 0 ? riff.fileSize - riff.dataOffset : 0;
  if (riff.wave && riff.dataSizeField == 0 && riff.blockAlign > 0 && avail >= riff.blockAlign) {
    // The size the recorder would have written: the whole frames that follow.
    const std::int64_t size = std::min<std::int64_t>(avail / riff.blockAlign * riff.blockAlign,
                                                     0xffffffffLL - (0xffffffffLL % riff.blockAlign));
    patched_.fd = fd_;
    patched_.size = riff.fileSize;
    patched_.patchOffset = riff.dataSizeOffset;
    patched_.patchBytes = 4;
    for (int i = 0; i < 4; ++i) patched_.patch[i] = static_cast<unsigned char>(size >> (8 * i));
    headerWarning_ =
        "the header says the data chunk is empty; read the " + std::to_string(size) + " bytes that follow it";
    SF_VIRTUAL_IO io{&PatchedIo<PatchedFile>::length, &PatchedIo<PatchedFile>::seek, &PatchedIo<PatchedFile>::read,
                     &PatchedIo<PatchedFile>::write, &PatchedIo<PatchedFile>::tell};
    std::lock_guard<std::mutex> lock(gOpenMutex);
    file_ = sf_open_virtual(&io, SFM_READ, &info, &patched_);
    checkOpened(info);
    return;
  } else {
    if (riff.wave && riff.blockAlign > 0 && riff.dataSizeField > avail)
      declaredFrames_ = riff.dataSizeField / riff.blockAlign;
    if (!riff.wave && S_ISREG(st.st_mode)) {
      const AiffFacts aiff = ReadAiffFacts(fd_);
      if (aiff.aiff && aiff.heldFrames >= 0 && aiff.declaredFrames > aiff.heldFrames)
        declaredFrames_ = aiff.declaredFrames;
    }
    // libsndfile closes the descriptor of an open that fails, whatever it
    // was told, so it gets a copy of its own to close: a second close of
    // the same number could hit a file another thread has just opened.
    const int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      const int e = errno;
      closeAll();
      throw ReadError(std::strerror(e));
    }
    std::lock_guard<std::mutex> lock(gOpenMutex);
    file_ = sf_open_fd(own, SFM_READ, &info, SF_TRUE);
    checkOpened(info);
  }
}

AudioReader::AudioReader(const void* data, std::size_t size) {
  memory_.data = static_cast<const unsigned char*>(data);
  memory_.size = static_cast<std::int64_t>(size);
  SF_VIRTUAL_IO io{&MemoryIo::length, &MemoryIo::seek, &MemoryIo::read, &MemoryIo::write, &MemoryIo::tell};
  SF_INFO info{};
  std::lock_guard<std::mutex> lock(gOpenMutex);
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
  // A stream written where it could not seek back has no length.
  format_.lengthKnown = info.frames >= 0 && info.frames != SF_COUNT_MAX;
  format_.frames = format_.lengthKnown ? info.frames : 0;
  format_.sndfileFormat = info.format;
  format_.floatingPoint = readsAsFloat(info.format);
  const std::size_t cells =
      static_cast<std::size_t>(kChunkBlocks) * kBlockSamples * static_cast<std::size_t>(info.channels);
  if (format_.floatingPoint) floats_.resize(cells);
  else shorts_.resize(cells);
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
  if (format_.floatingPoint) got = sf_readf_float(file_, floats_.data(), want);
  else got = sf_readf_short(file_, shorts_.data(), want);
  if (got < want && sf_error(file_) != SF_ERR_NO_ERROR) {
    std::string why = sf_strerror(file_);
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    if (why.rfind("Error : ", 0) == 0) why.erase(0, 8);
    // Before any audio the file is unreadable; after some, what was read
    // stands and the damage is reported.
    if (framesDecoded_ + std::max<sf_count_t>(got, 0) == 0) throw ReadError("read error (" + why + ")");
    decoderError_ = why;
  }
  chunkFrames_ = std::max<sf_count_t>(got, 0);
  framesDecoded_ += chunkFrames_;
  chunkPos_ = 0;
  // A short read is the end: nothing after it is read, as if the file ended.
  if (got < want) ended_ = true;
  return chunkFrames_ >= kBlockSamples;
}

bool AudioReader::nextBlock(Sample* out) {
  if (chunkFrames_ - chunkPos_ < kBlockSamples && (ended_ || !fillChunk())) return false;
  const int stride = format_.channels;
  const std::size_t first =
      static_cast<std::size_t>(chunkPos_) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(channel_);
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

std::string AudioReader::damage() const {
  const std::uint32_t rate = format_.sampleRate;
  if (!decoderError_.empty()) {
    if (format_.lengthKnown && format_.frames > framesDecoded_)
      return seconds(format_.frames - framesDecoded_, rate) + " from " + seconds(framesDecoded_, rate) +
             " on not read: " + decoderError_;
    return "reading stopped at " + seconds(framesDecoded_, rate) + ": " + decoderError_;
  }
  if (declaredFrames_ > framesDecoded_)
    return "cut short: " + seconds(declaredFrames_ - framesDecoded_, rate) + " of the " +
           seconds(declaredFrames_, rate) + " the header announces are missing, from " + seconds(framesDecoded_, rate) +
           " on";
  return {};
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
