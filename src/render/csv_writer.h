#pragma once
// The spectra of a recording as comma-separated text: one line per analysed
// block with its index, its start time in seconds and the 511 magnitudes.
// Every number is the shortest decimal that reads back to the same value
// (std::to_chars), with '.' as the decimal point whatever the locale. Lines
// are formatted into one large buffer that is written out in big pieces.
// The magnitudes, nearly all of the text, are nearly all fractions between
// 0.001 and 2^23, written in the fixed form: for those the shortest digits
// come from exact whole-number arithmetic (the power of ten to scale by is
// a whole number there), and the text is copied from the digits with
// leading zeros in two pieces, the whole part and the fraction, with no
// branch on the digits' count or the point's place. A line's digits are all
// worked out before any of its text. The other numbers take the shortest
// digits from libfmt's Dragonbox; all are laid out as std::to_chars does.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/block_analysis.h"

namespace vorblin {

// Room ShortestFloat needs: "-1.17549435e-38" (15 characters) and the
// scratch bytes it may store after the text's end.
inline constexpr int kShortestFloatRoom = 32;

// Writes `v` at `out` exactly as std::to_chars(out, end, v) does (the
// shortest decimal that reads back to `v`, fixed or scientific, whichever is
// shorter, fixed on a tie); returns the end of the text. May overwrite
// the bytes after the text, up to `out` + kShortestFloatRoom.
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
