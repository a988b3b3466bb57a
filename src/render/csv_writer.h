#pragma once
// The spectra of a recording as comma-separated text: one line per analysed
// block with its index, its start time in seconds and the 511 magnitudes.
// Every number is the shortest decimal that reads back to the same value
// (std::to_chars), with '.' as the decimal point whatever the locale. Lines
// are formatted into one large buffer that is written out in big pieces.
// The magnitudes, nearly all of the text, take the shortest digits from
// libfmt's Dragonbox, which finds them in a fraction of std::to_chars's
// time, and lay them out as std::to_chars does.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/block_analysis.h"

namespace vorblin {

// Room ShortestFloat needs: "-1.17549435e-38" and more.
inline constexpr int kShortestFloatRoom = 16;

// Writes `v` at `out` exactly as std::to_chars(out, end, v) does (the
// shortest decimal that reads back to `v`, fixed or scientific, whichever is
// shorter, fixed on a tie); returns the end of the text.
char* ShortestFloat(char* out, float v);

class CsvWriter {
 public:
  // Writes to the open descriptor `fd`; `name` is the file named in errors.
  CsvWriter(int fd, std::string name);

  // The header line: "block,time_s," then the 511 bin frequencies
  // k * sampleRate / 1024 in Hz.
  void header(std::uint32_t sampleRate);
  // One block: index, index * 512 / sampleRate, Magnitude[0..510].
  void block(std::int64_t index, std::uint32_t sampleRate, const MagnitudeArray& magnitude);
  // Writes what is still buffered. Throws WriteError naming the file.
  void flush();

 private:
  void put(char c) { buffer_[used_++] = c; }
  void put(double v);
  void put(std::int64_t v);
  void endLine();

  int fd_;
  std::string name_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace vorblin
