#include "render/csv_writer.h"

#include <charconv>

#include "output/pending_output.h"

namespace vorblin {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// The longest line: 511 magnitudes of at most 15 characters ("-1.17549435e-38")
// plus a separator each, and the index and time; rounded up generously.
constexpr std::size_t kLongestLine = 512 * 32;

}  // namespace

CsvWriter::CsvWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)), buffer_(kBufferSize) {}

void CsvWriter::put(double v) {
  used_ = static_cast<std::size_t>(std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v).ptr -
                                   buffer_.data());
}
void CsvWriter::put(float v) {
  used_ = static_cast<std::size_t>(std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v).ptr -
                                   buffer_.data());
}
void CsvWriter::put(std::int64_t v) {
  used_ = static_cast<std::size_t>(std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), v).ptr -
                                   buffer_.data());
}

void CsvWriter::endLine() {
  put('\n');
  if (buffer_.size() - used_ < kLongestLine) flush();
}

void CsvWriter::header(std::uint32_t sampleRate) {
  static constexpr char kFirst[] = "block,time_s";
  for (const char* p = kFirst; *p; ++p) put(*p);
  for (int k = 1; k <= kMagnitudeCount; ++k) {
    put(',');
    put(static_cast<double>(k) * sampleRate / kTransformLength);
  }
  endLine();
}

void CsvWriter::block(std::int64_t index, std::uint32_t sampleRate, const MagnitudeArray& magnitude) {
  put(index);
  put(',');
  put(static_cast<double>(index) * kBlockSamples / sampleRate);
  for (float m : magnitude) {
    put(',');
    put(m);
  }
  endLine();
}

void CsvWriter::flush() {
  try {
    WriteAll(fd_, buffer_.data(), used_);
  } catch (const WriteError& e) {
    throw WriteError("cannot write " + name_ + ": " + e.what());
  }
  used_ = 0;
}

}  // namespace vorblin
