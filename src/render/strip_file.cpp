#include "render/strip_file.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include "display/bmp_file.h"
#include "output/pending_output.h"

namespace vorblin {
namespace {

// Rows gathered in memory before one system call writes them.
constexpr int kChunkRows = 256;

// The resolution every QImage is made with, which the whole-picture writers
// store in the file.
QSize defaultDotsPerMeter() {
  const QImage probe(1, 1, QImage::Format_RGB32);
  return {probe.dotsPerMeterX(), probe.dotsPerMeterY()};
}

void pwriteAll(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WriteError(SystemReason(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

void preadAll(int fd, char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw WriteError(n < 0 ? SystemReason(errno) : "the file is shorter than written");
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

// Rows of BMP's layout in a file: slot s (counted from the bottom) at
// kBmpHeaderBytes + s * rowBytes.
class BmpStripFile : public StripFile {
 public:
  BmpStripFile(int fd, std::string name, int width, std::int64_t expectedRows)
      : fd_(fd),
        name_(std::move(name)),
        width_(width),
        rowBytes_(static_cast<std::size_t>(BmpRowBytes(width))),
        expected_(std::max<std::int64_t>(expectedRows, 0)),
        chunk_(kChunkRows * rowBytes_, '\0') {}

  // Row r goes to slot expected - 1 - r, its final place when the
  // expectation holds. Rows beyond the expectation go to slots r, top-down
  // (put in order by finish()). A chunk holds consecutive rows of one kind:
  // the expected ones from its end backwards, the others from its start.
  void addRow(const QRgb* pixels) override {
    if (rows_ == expected_) flushChunk();  // the kinds change here
    const bool expected = rows_ < expected_;
    const std::size_t index = expected ? kChunkRows - 1 - inChunk_ : inChunk_;
    BmpRow(pixels, width_, chunk_.data() + index * rowBytes_);
    ++inChunk_;
    ++rows_;
    if (inChunk_ == kChunkRows) flushChunk();
  }

  void finish() override {
    try {
      flushChunk();
      const std::int64_t n = rows_;
      if (n < expected_) {
        // The rows lie in slots expected - n .. expected - 1, in their
        // order: moved down to 0 .. n - 1, the file cut after them.
        moveRows(expected_ - n, 0, n);
      } else if (n > expected_) {
        // Slots 0 .. expected - 1 hold the first rows bottom-up, the slots
        // above them the others top-down: the first part turned over gives
        // the whole recording top-down, and the whole turned over the BMP
        // order.
        reverseRows(0, expected_);
        reverseRows(0, n);
      }
      if (::ftruncate(fd_, static_cast<off_t>(kBmpHeaderBytes + n * static_cast<std::int64_t>(rowBytes_))) != 0)
        throw WriteError(SystemReason(errno));
      const QSize dpm = defaultDotsPerMeter();
      const QByteArray headers = BmpHeaders(width_, static_cast<int>(n), dpm.width(), dpm.height());
      pwriteAll(fd_, headers.constData(), static_cast<std::size_t>(headers.size()), 0);
    } catch (const WriteError& e) {
      throw WriteError("cannot write " + name_ + ": " + e.what());
    }
  }

 private:
  off_t slotOffset(std::int64_t slot) const {
    return static_cast<off_t>(kBmpHeaderBytes + slot * static_cast<std::int64_t>(rowBytes_));
  }

  void flushChunk() {
    if (inChunk_ == 0) return;
    const std::int64_t first = rows_ - inChunk_;  // the chunk's first row
    try {
      if (first < expected_) {
        // Rows first .. rows_ - 1 take slots expected - rows_ .. expected - 1 - first.
        pwriteAll(fd_, chunk_.data() + (kChunkRows - inChunk_) * rowBytes_, inChunk_ * rowBytes_,
                  slotOffset(expected_ - rows_));
      } else {
        pwriteAll(fd_, chunk_.data(), inChunk_ * rowBytes_, slotOffset(first));
      }
    } catch (const WriteError& e) {
      throw WriteError("cannot write " + name_ + ": " + e.what());
    }
    inChunk_ = 0;
  }

  // Copies `count` rows from slot `from` to slot `to` < `from`, a chunk at a
  // time from the lowest: each chunk is read before anything lands on it.
  void moveRows(std::int64_t from, std::int64_t to, std::int64_t count) {
    for (std::int64_t done = 0; done < count; done += kChunkRows) {
      const std::size_t bytes = static_cast<std::size_t>(std::min<std::int64_t>(kChunkRows, count - done)) * rowBytes_;
      preadAll(fd_, chunk_.data(), bytes, slotOffset(from + done));
      pwriteAll(fd_, chunk_.data(), bytes, slotOffset(to + done));
    }
  }

  // Reverses the order of the rows in slots first .. first + count - 1 by
  // swapping chunks from both ends.
  void reverseRows(std::int64_t first, std::int64_t count) {
    std::vector<char> other(chunk_.size());
    std::int64_t low = first, high = first + count;  // rows low .. high - 1 remain
    while (high - low > 1) {
      const std::int64_t k = std::min<std::int64_t>(kChunkRows, (high - low) / 2);
      const std::size_t bytes = static_cast<std::size_t>(k) * rowBytes_;
      preadAll(fd_, chunk_.data(), bytes, slotOffset(low));
      preadAll(fd_, other.data(), bytes, slotOffset(high - k));
      flipRows(chunk_.data(), k);
      flipRows(other.data(), k);
      pwriteAll(fd_, chunk_.data(), bytes, slotOffset(high - k));
      pwriteAll(fd_, other.data(), bytes, slotOffset(low));
      low += k;
      high -= k;
    }
  }

  void flipRows(char* rows, std::int64_t k) const {
    std::vector<char> swap(rowBytes_);
    for (std::int64_t i = 0, j = k - 1; i < j; ++i, --j) {
      char* a = rows + i * static_cast<std::int64_t>(rowBytes_);
      char* b = rows + j * static_cast<std::int64_t>(rowBytes_);
      std::memcpy(swap.data(), a, rowBytes_);
      std::memcpy(a, b, rowBytes_);
      std::memcpy(b, swap.data(), rowBytes_);
    }
  }

  int fd_;
  std::string name_;
  int width_;
  std::size_t rowBytes_;
  std::int64_t expected_;
  std::vector<char> chunk_;
  std::size_t inChunk_ = 0;
  std::int64_t rows_ = 0;
};

// Where libpng's callbacks write the compressed picture, buffered.
struct PngSink {
  int fd;
  std::vector<char> buffer;
  std::size_t used = 0;
  int error = 0;  // errno of a failed write
};

bool drainSink(PngSink& sink) {
  std::size_t done = 0;
  while (done < sink.used) {
    const ssize_t n = ::write(sink.fd, sink.buffer.data() + done, sink.used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sink.error = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  sink.used = 0;
  return true;
}

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto& sink = *static_cast<PngSink*>(png_get_io_ptr(png));
  while (size > 0) {
    const std::size_t n = std::min(size, sink.buffer.size() - sink.used);
    std::memcpy(sink.buffer.data() + sink.used, data, n);
    sink.used += n;
    data += n;
    size -= n;
    if (sink.used == sink.buffer.size() && !drainSink(sink)) png_error(png, "write failed");
  }
}

void pngFlush(png_structp) {}

void pngFail(png_structp png, png_const_charp message) {
  auto* reason = static_cast<std::string*>(png_get_error_ptr(png));
  if (reason->empty()) reason->assign(message);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Compresses `rows` rows of R, G, B bytes read from the spill file into a
// PNG: RGB, 8 bits, zlib level 1, no row filter, the resolution. No object with a destructor lives across the setjmp.
// Returns false with `reason` set on failure.
bool encodePng(PngSink& sink, int spill, int width, int rows, QSize dpm, std::vector<char>& chunk,
               std::string& reason) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &reason, pngFail, pngWarning);
  if (!png) {
    reason = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    reason = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (sink.error != 0) reason = SystemReason(sink.error);
    return false;
  }
  png_set_benign_errors(png, 1);
  png_set_compression_level(png, 1);
  // No row filter: a strip's rows are runs of a few colours, which zlib
  // finds as they are; libpng's adaptive choice of filter per row cost
  // a third of the strip's time and made the file half as big again.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(rows), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (dpm.width() > 0 || dpm.height() > 0)
    png_set_pHYs(png, info, static_cast<png_uint_32>(dpm.width()), static_cast<png_uint_32>(dpm.height()),
                 PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;  // the spill holds R, G, B
  for (int done = 0; done < rows; done += kChunkRows) {
    const int k = std::min(kChunkRows, rows - done);
    std::size_t bytes = static_cast<std::size_t>(k) * rowBytes;
    char* to = chunk.data();
    off_t offset = static_cast<off_t>(done) * static_cast<off_t>(rowBytes);
    while (bytes > 0) {
      const ssize_t n = ::pread(spill, to, bytes, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reason = n < 0 ? SystemReason(errno) : "the spill file is shorter than written";
        png_error(png, "read failed");
      }
      to += n;
      bytes -= static_cast<std::size_t>(n);
      offset += n;
    }
    for (int r = 0; r < k; ++r) png_write_row(png, reinterpret_cast<png_const_bytep>(chunk.data() + r * rowBytes));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  if (!drainSink(sink)) {
    reason = SystemReason(sink.error);
    return false;
  }
  return true;
}

class PngStripFile : public StripFile {
 public:
  PngStripFile(int fd, std::string name, int width)
      : fd_(fd),
        name_(std::move(name)),
        width_(width),
        rowBytes_(static_cast<std::size_t>(width) * 3),
        chunk_(kChunkRows * rowBytes_) {
    // The spill file: unnamed, beside the output where possible (the same
    // disk, which has room for the picture), else in the temporary folder.
    const std::size_t slash = name_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name_.substr(0, slash);
    spill_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spill_ < 0) {
      if (std::FILE* f = std::tmpfile()) {
        spill_ = ::dup(fileno(f));
        std::fclose(f);
      }
    }
    if (spill_ < 0) throw WriteError("cannot write " + name_ + ": no temporary file: " + SystemReason(errno));
  }
  ~PngStripFile() override { ::close(spill_); }
  PngStripFile(const PngStripFile&) = delete;
  PngStripFile& operator=(const PngStripFile&) = delete;

  void addRow(const QRgb* pixels) override {
    auto* to = reinterpret_cast<unsigned char*>(chunk_.data() + inChunk_ * rowBytes_);
    for (int x = 0; x < width_; ++x, to += 3) {
      to[0] = static_cast<unsigned char>(qRed(pixels[x]));
      to[1] = static_cast<unsigned char>(qGreen(pixels[x]));
      to[2] = static_cast<unsigned char>(qBlue(pixels[x]));
    }
    ++rows_;
    if (++inChunk_ == kChunkRows) flushChunk();
  }

  void finish() override {
    flushChunk();
    PngSink sink{fd_, std::vector<char>(std::size_t{1} << 16)};
    std::string reason;
    if (!encodePng(sink, spill_, width_, rows_, defaultDotsPerMeter(), chunk_, reason))
      throw WriteError("cannot write " + name_ + ": " + reason);
  }

 private:
  void flushChunk() {
    if (inChunk_ == 0) return;
    try {
      WriteAll(spill_, chunk_.data(), inChunk_ * rowBytes_);
    } catch (const WriteError& e) {
      throw WriteError("cannot write " + name_ + ": " + e.what());
    }
    inChunk_ = 0;
  }

  int fd_;
  std::string name_;
  int width_;
  std::size_t rowBytes_;
  std::vector<char> chunk_;
  std::size_t inChunk_ = 0;
  int rows_ = 0;
  int spill_ = -1;
};

}  // namespace

std::unique_ptr<StripFile> MakeStripFile(PictureFormat format, int fd, std::string name, int width,
                                         std::int64_t expectedRows) {
  if (format == PictureFormat::Bmp) return std::make_unique<BmpStripFile>(fd, std::move(name), width, expectedRows);
  return std::make_unique<PngStripFile>(fd, std::move(name), width);
}

}  // namespace vorblin
