#pragma once
// Band levels: the energy of a few frequency bands, averaged over intervals
// of whole 512-sample blocks, as decibels relative to a full-scale sine.
//
// A band's level over an interval is
//   10 * log10( mean over the interval's blocks of
//               sum over the band's bins of Magnitude^2  /  131072 )
// where the band's bins are those k = 1..511 whose frequency k * rate / 1024
// lies in [low, high). 131072 is what bins 1..511 of one block hold in all
// for a full-scale sine (Parseval: 1024 * 512 * 1/2 over the whole
// transform, half of it in the mirror bins), so a full-scale sine reads
// 0 dB in a band wide enough to hold the leakage of the zero-padded block.
// A band without any energy reads kBandFloorDb, and no level is written
// lower than that.
//
// Everything is fed block by block; nothing grows with the recording's
// length. The renderer and the monitor write their CSV rows with the same
// functions, so the two files have the same columns and number formats.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/block_analysis.h"
#include "summary/civil_time.h"

namespace vorblin {

// A command-line value that cannot be used; what() is the one-line reason,
// naming the option.
class SummaryUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double kBandFloorDb = -200.0;
inline constexpr double kBandReference = 131072.0;  // bins 1..511 of a full-scale sine

struct Band {
  std::string name;  // letters, digits, '_' and '-'; starts with a letter
  double low = 0;    // Hz, inclusive
  double high = 0;   // Hz, exclusive
};

// ventilation 50-190, hum 190-300, piping 300-600, high 600-2000,
// total 50-2000 Hz.
std::vector<Band> DefaultBands();

// Parses NAME=LOW-HIGH (LOW and HIGH decimal numbers of Hz, 0 <= LOW < HIGH).
// Throws SummaryUsageError for a bad name, a missing part, a value that is
// not a number, a negative value or LOW >= HIGH.
Band ParseBand(const std::string& text);

// The bands of several --band values; a name given twice is an error.
std::vector<Band> ParseBands(const std::vector<std::string>& texts);

// Parses the --interval value: seconds, a finite decimal number above 0.
// Throws SummaryUsageError otherwise.
double ParseIntervalSeconds(const std::string& text);

// An interval in whole blocks at `sampleRate`: seconds * rate / 512 rounded
// to the nearest integer (ties to even), at least 1.
std::int64_t IntervalBlocks(double seconds, std::uint32_t sampleRate);

// The bins of one band at one rate: first..last inclusive (1-based bin
// numbers, as in "bin k"); empty when last < first.
struct BinRange {
  int first = 1, last = 0;
  bool empty() const { return last < first; }
};
BinRange BandBins(const Band& band, std::uint32_t sampleRate);

// Throws SummaryUsageError naming the band and the rate when some band holds
// no bin at that rate.
void CheckBandsAt(const std::vector<Band>& bands, std::uint32_t sampleRate);

// Adds up the band energies of the blocks of one interval.
class BandAccumulator {
 public:
  // Throws SummaryUsageError as CheckBandsAt does.
  BandAccumulator(const std::vector<Band>& bands, std::uint32_t sampleRate);

  // Adds one block's magnitudes to the interval.
  void add(const MagnitudeArray& magnitude);
  // Blocks added since the last reset().
  std::int64_t blocks() const { return blocks_; }
  // The level of each band, in the order of the bands, in dB (at least
  // kBandFloorDb). Needs at least one block.
  std::vector<double> levels() const;
  // Starts the next interval.
  void reset();

 private:
  std::vector<BinRange> bins_;
  std::vector<double> sums_;  // per band: sum over blocks of sum over bins of m^2
  std::int64_t blocks_ = 0;
};

// Microseconds since 1970-01-01T00:00:00Z.
using UtcMicros = std::int64_t;

// One row of the bands CSV.
struct BandRow {
  std::string file;              // the recording's file name
  std::string colony;            // the colony label, may be empty
  std::optional<UtcMicros> utc;  // the interval's start, when known
  double timeSeconds = 0;        // the interval's start from the file's start
  std::int64_t blocks = 0;       // blocks in the interval (fewer in a final partial one)
  std::vector<double> levels;    // dB, one per band
};

// "file,colony,utc,time_s,blocks,<band names...>\n"
std::string BandsCsvHeader(const std::vector<Band>& bands);
// One line, '\n' at its end: file and colony as CSV text cells (see
// summary/csv.h: formula-safe, quoted when they hold a comma, a quote or a
// line break); utc as FormatUtc gives it, or empty; time_s the
// shortest decimal that reads back as the same double; the levels with two
// decimals ('.' whatever the locale).
std::string BandsCsvRow(const BandRow& row);

// "2021-08-17T07:15:00.000Z": RFC 3339, UTC, milliseconds (rounded down).
std::string FormatUtc(UtcMicros t);

// Cuts a stream of blocks into intervals of a fixed number of blocks and
// produces one BandRow per interval; the block counter gives time_s and utc.
class BandRowMaker {
 public:
  BandRowMaker(const std::vector<Band>& bands, std::uint32_t sampleRate, std::int64_t intervalBlocks, std::string file,
               std::string colony, std::optional<UtcMicros> start);
  // Adds the next block; returns a finished row when this block completes
  // an interval.
  std::optional<BandRow> add(const MagnitudeArray& magnitude);
  // The final partial interval, if any blocks are pending.
  std::optional<BandRow> finish();

 private:
  BandRow makeRow();
  BandAccumulator acc_;
  std::uint32_t rate_;
  std::int64_t intervalBlocks_;
  std::string file_, colony_;
  std::optional<UtcMicros> start_;
  std::int64_t firstBlock_ = 0, nextBlock_ = 0;
};

}  // namespace vorblin
