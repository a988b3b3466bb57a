/*
 * Walks the chunks of WAVE and AIFF files directly and collects header facts, such as where the
 * samples start, what sizes are declared and which texts are attached. Both readers check the
 * 12-byte container header, then step from chunk to chunk, reading only the bodies they need. A
 * failed read or a foreign header ends the walk, and the facts gathered so far are returned.
 * GuanoValue works separately, on text already in memory.
 */
#include "render/riff_chunks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vorblin {
namespace {

constexpr std::size_t kMaxText = 1 << 16;  // of a comment or a GUANO chunk
constexpr int kMaxChunks = 4096;           // walked before giving up

// Fills the whole range or returns false; end of file before the last byte counts as failure.
// pread() leaves the descriptor's own position alone.
bool readAt(int fd, std::int64_t offset, void* to, std::size_t size) {
  auto* p = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Bytes 44 AC 00 00 (hex) give 44100. Widening to unsigned before the shift keeps a high top byte
// out of the sign bit.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string readText(int fd, std::int64_t offset, std::uint32_t size, std::int64_t fileSize) {
  // The declared size is cut to the cap and to what the file holds: 100 bytes declared at offset
  // 1000 of a 1040-byte file reads 40. An offset at or past the end gives an empty text.
  const std::int64_t n = std::min(std::min<std::int64_t>(size, static_cast<std::int64_t>(kMaxText)), fileSize - offset);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  if (!readAt(fd, offset, s.data(), s.size())) return {};
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The ICMT sub-chunk of a LIST chunk of type INFO at [offset, offset + size).
std::string infoComment(int fd, std::int64_t offset, std::uint32_t size, std::int64_t fileSize) {
  unsigned char type[4];
  if (size < 4 || !readAt(fd, offset, type, 4) || std::memcmp(type, "INFO", 4) != 0) return {};
  // The sum is made in 64 bits, so a size near 4 GiB can't wrap round.
  const std::int64_t end = std::min<std::int64_t>(offset + size, fileSize);
  std::int64_t pos = offset + 4;
  for (int i = 0; i < kMaxChunks && pos + 8 <= end; ++i) {
    unsigned char h[8];
    if (!readAt(fd, pos, h, 8)) break;
    const std::uint32_t n = le32(h + 4);
    // Passing end as the file size keeps the text inside its LIST chunk.
    if (std::memcmp(h, "ICMT", 4) == 0) return readText(fd, pos + 8, n, end);
    // Chunks are padded to even length, which the size field leaves out: n = 5 advances 8 + 5 + 1
    // = 14 bytes.
    pos += 8 + static_cast<std::int64_t>(n) + (n & 1);
  }
  return {};
}

}  // namespace

RiffFacts ReadRiffFacts(int fd) {
  RiffFacts f;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return f;
  f.fileSize = st.st_size;
  unsigned char head[12];
  if (!readAt(fd, 0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return f;
  f.wave = true;
  std::int64_t pos = 12;
  for (int i = 0; i < kMaxChunks && pos + 8 <= f.fileSize; ++i) {
    unsigned char h[8];
    if (!readAt(fd, pos, h, 8)) break;
    const std::uint32_t size = le32(h + 4);
    const std::int64_t body = pos + 8;
    if (std::memcmp(h, "fmt ", 4) == 0 && size >= 16) {
      unsigned char fmt[16];
      if (readAt(fd, body, fmt, 16)) {
        f.fmtRate = le32(fmt + 4);
        f.blockAlign = static_cast<std::uint16_t>(fmt[12] | fmt[13] << 8);
      }
    } else if (std::memcmp(h, "data", 4) == 0 && f.dataOffset < 0) {
      // The first data chunk wins. The position of the size field is kept as well as its value.
      f.dataOffset = body;
      f.dataSizeField = size;
      f.dataSizeOffset = pos + 4;
    } else if (std::memcmp(h, "LIST", 4) == 0 && f.comment.empty()) {
      // An INFO list without a comment leaves this empty, so a later LIST chunk is tried too.
      f.comment = infoComment(fd, body, size, f.fileSize);
    } else if (std::memcmp(h, "guan", 4) == 0 && f.guano.empty()) {
      f.guano = readText(fd, body, size, f.fileSize);
    }
    // A data chunk whose size is 0 or runs past the end is the last one
    // that can be trusted: what follows is samples.
    if (std::memcmp(h, "data", 4) == 0 && (size == 0 || body + size > f.fileSize)) break;
    pos = body + static_cast<std::int64_t>(size) + (size & 1);
  }
  return f;
}

// Same walk as ReadRiffFacts, but sizes are big-endian. It gathers both the frame count the header
// declares and the count the file's length allows, so the two can be compared.
AiffFacts ReadAiffFacts(int fd) {
  AiffFacts f;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return f;
  unsigned char head[12];
  if (!readAt(fd, 0, head, 12) || std::memcmp(head, "FORM", 4) != 0 ||
      (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0))
    return f;
  f.aiff = true;
  const auto be32 = [](const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
  };
  // COMM and SSND may come in either order, so the held frames are worked out only after the walk;
  // -1 means no SSND was read.
  std::int64_t frameBytes = 0, ssndStart = -1;
  std::int64_t pos = 12;
  for (int i = 0; i < kMaxChunks && pos + 8 <= st.st_size; ++i) {
    unsigned char h[8];
    if (!readAt(fd, pos, h, 8)) break;
    const std::uint32_t size = be32(h + 4);
    if (std::memcmp(h, "COMM", 4) == 0 && size >= 8) {
      unsigned char c[8];
      if (readAt(fd, pos + 8, c, 8)) {
        const int channels = c[0] << 8 | c[1];
        const int bits = c[6] << 8 | c[7];
        f.declaredFrames = be32(c + 2);
        // Sample widths round up to whole bytes: two channels of 12 bits take 2 * 2 = 4 bytes a
        // frame.
        frameBytes = static_cast<std::int64_t>(channels) * ((bits + 7) / 8);
      }
    } else if (std::memcmp(h, "SSND", 4) == 0 && size >= 8) {
      unsigned char o[4];
      // The samples follow the 8-byte chunk header and two 4-byte fields, the first of which is an
      // extra offset to skip.
      if (readAt(fd, pos + 8, o, 4)) ssndStart = pos + 16 + be32(o);
    }
    pos += 8 + static_cast<std::int64_t>(size) + (size & 1);
  }
  // Counts to the end of the file, not to the chunk's declared size, and drops a partial frame:
  // 4002 bytes at 4 a frame give 1000.
  if (frameBytes > 0 && ssndStart >= 0) f.heldFrames = std::max<std::int64_t>(st.st_size - ssndStart, 0) / frameBytes;
  return f;
}

// Looks through "key: value" lines and returns the first exact, case-sensitive match. A key with
// nothing after its colon gives an empty string, while an absent key gives nullopt.
std::optional<std::string> GuanoValue(const std::string& text, const std::string& key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splitting at the first colon leaves later ones in the value, as in a time such as 21:30:00.
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      while (!k.empty() && k.back() == ' ') k.pop_back();
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      if (k == key) return line.substr(v);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vorblin
