/*
 * Swaps the comment block of a FLAC file for another of the same total size, and reads such
 * comments back. Both directions use findComments(), which walks the chain of metadata blocks from
 * the start of the file. The writer keeps the vendor string, cuts the comments to the old block's
 * length and covers the rest with padding, so no later byte moves. Block headers hold big-endian
 * lengths, while the lengths inside the comments are little-endian.
 */
#include "monitor/flac_tags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vorblin::monitor {

namespace {

constexpr int kPadding = 1;
constexpr int kVorbisComment = 4;

struct Block {
  off_t offset = 0;  // of the 4-byte header
  bool last = false;
  int type = 0;
  std::uint32_t length = 0;
};

// A short read counts as a failure, so a file that does not reach this far yet is refused too.
bool readAt(int fd, void* data, std::size_t size, off_t offset) {
  return ::pread(fd, data, size, offset) == static_cast<ssize_t>(size);
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The VORBIS_COMMENT block's header, or nothing.
bool findComments(int fd, Block& found) {
  char magic[4];
  if (!readAt(fd, magic, 4, 0) || std::memcmp(magic, "fLaC", 4) != 0) return false;
  off_t offset = 4;
  // The bound ends the walk over data that is no real chain: zeros, for one, read as empty blocks
  // that are not the last.
  for (int i = 0; i < 64; ++i) {
    unsigned char h[4];
    if (!readAt(fd, h, 4, offset)) return false;
    Block b;
    b.offset = offset;
    b.last = (h[0] & 0x80) != 0;
    b.type = h[0] & 0x7F;
    b.length = std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
    if (b.type == kVorbisComment) {
      found = b;
      return true;
    }
    if (b.last) return false;
    // The length leaves out the 4-byte header: a 34-byte block at offset 4 puts the next header at
    // 42.
    offset += 4 + static_cast<off_t>(b.length);
  }
  return false;
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 character.
std::string cutUtf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. For "a" plus a two-byte character and max 2, n goes from 2 to 1 and only "a" is
  // kept.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

std::string FlacTagPlaceholder() { return std::string(kFlacTagRoom, 'x'); }

// On success the comment block shrinks to what its comments need. The padding behind it is not
// taken back, so a second call has only that smaller length to work in.
std::string WriteFlacComments(int fd, const std::vector<std::string>& comments) {
  Block block;
  if (!findComments(fd, block)) return "not yet";
  std::string content(block.length, '\0');
  if (block.length < 8 || !readAt(fd, content.data(), content.size(), block.offset + 4)) return "not yet";
  const std::uint32_t vendorLength = le32(reinterpret_cast<const unsigned char*>(content.data()));
  // The 8 bytes are the vendor length and the comment count. The check above ensures that the
  // subtraction does not wrap.
  if (vendorLength > block.length - 8) return "the comment block is damaged";
  const std::string vendor = content.substr(4, vendorLength);

  // The new block, then a padding block (header and at least nothing) in
  // what is left of the old one.
  const std::size_t room = block.length;  // bytes of the new block's content plus the padding block
  std::string fresh;
  putLe32(fresh, static_cast<std::uint32_t>(vendor.size()));
  fresh += vendor;
  putLe32(fresh, static_cast<std::uint32_t>(comments.size()));
  std::size_t fixed = fresh.size() + 4;  // + the padding block's header
  fixed += 4 * comments.size();
  if (fixed > room) return "no room for the comments";
  // Text bytes shared by all comments, in order, so the later ones are cut first. With room 1100,
  // a 32-byte vendor and two comments, fixed is 40 + 4 + 8 = 52 and 1048 bytes are left.
  std::size_t left = room - fixed;
  for (const auto& c : comments) {
    const std::string kept = cutUtf8(c, left);
    left -= kept.size();
    putLe32(fresh, static_cast<std::uint32_t>(kept.size()));
    fresh += kept;
  }
  // Cannot wrap, as `fixed` counted these 4 header bytes. Continuing the example with 50 bytes of
  // text: fresh is 98, padding 998, and 4 + 98 + 4 + 998 is the old 1104.
  const std::size_t padding = room - fresh.size() - 4;
  std::string bytes;
  bytes += static_cast<char>(kVorbisComment);  // not the last block: the padding follows
  bytes += static_cast<char>((fresh.size() >> 16) & 0xFF);
  bytes += static_cast<char>((fresh.size() >> 8) & 0xFF);
  bytes += static_cast<char>(fresh.size() & 0xFF);
  bytes += fresh;
  // The padding now ends what the old block ended, so it takes over the last-block flag.
  bytes += static_cast<char>(kPadding | (block.last ? 0x80 : 0));
  bytes += static_cast<char>((padding >> 16) & 0xFF);
  bytes += static_cast<char>((padding >> 8) & 0xFF);
  bytes += static_cast<char>(padding & 0xFF);
  bytes.append(padding, '\0');
  if (bytes.size() != 4 + static_cast<std::size_t>(block.length)) return "the comment block is damaged";
  // pwrite() leaves the descriptor's file offset alone, so whoever else writes through it goes on
  // where they were.
  if (::pwrite(fd, bytes.data(), bytes.size(), block.offset) != static_cast<ssize_t>(bytes.size()))
    return std::strerror(errno);
  return {};
}

std::vector<std::string> ReadFlacComments(const std::string& path) {
  std::vector<std::string> comments;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return comments;
  Block block;
  std::string content;
  if (findComments(fd, block)) {
    content.resize(block.length);
    if (!readAt(fd, content.data(), content.size(), block.offset + 4)) content.clear();
  }
  ::close(fd);
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  std::size_t pos = 0;
  const auto take32 = [&](std::uint32_t& v) {
    if (pos + 4 > content.size()) return false;
    v = le32(p + pos);
    pos += 4;
    return true;
  };
  std::uint32_t n = 0;
  // pos stays at or below content.size(), so the subtraction cannot wrap. Empty content fails in
  // take32() and gives an empty list.
  if (!take32(n) || n > content.size() - pos) return comments;
  pos += n;
  std::uint32_t count = 0;
  if (!take32(count)) return comments;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    // The stored count is not relied on: the first length that overruns the block ends the loop,
    // and the comments before it are kept.
    if (!take32(length) || length > content.size() - pos) break;
    comments.push_back(content.substr(pos, length));
    pos += length;
  }
  return comments;
}

}  // namespace vorblin::monitor
