/*
 * Turns the magnitude spectra of a recording's blocks into CSV rows with one level in dB per
 * frequency band. Band definitions come from DefaultBands() or from option text, and are resolved
 * to ranges of transform bins once the sample rate is known. BandRowMaker feeds each block to a
 * BandAccumulator and hands out a row whenever an interval is full; finish() must be called after
 * the last block to get a shorter final row. Bins, sums, levels and CSV columns all follow the
 * order of the band list, so header and rows must be made from the same list.
 */
#include "summary/bands.h"

#include "values/command_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "summary/csv.h"

namespace vorblin {
namespace {

// The letters are compared as ASCII, independent of the locale. The narrow set also matters to
// BandsCsvHeader, which writes names unquoted: a comma, quote or line break in one would break the
// header.
bool validBandName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// A whole decimal number of the text [p, end), finite; the position after
// it, or nullptr.
const char* parseNumber(const char* p, const char* end, double& value) {
  // Parsing stops at the first character that cannot continue the number, so "190-300" yields 190
  // and a pointer to the '-'. Exponents are accepted; "inf" and "nan" parse but fail the finite
  // test.
  if (p == end || *p == '+') return nullptr;
  const auto [ptr, ec] = std::from_chars(p, end, value);
  if (ec != std::errc() || !std::isfinite(value)) return nullptr;
  return ptr;
}

void putShortest(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void putTwoDecimals(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (text == "-0.00") text = "0.00";  // a level that rounds to zero has no sign
  out += text;
}

}  // namespace

// Neighbouring bands share an edge without sharing a bin, because BandBins excludes the upper
// limit. The last band overlaps the other four and spans their whole range.
std::vector<Band> DefaultBands() {
  return {{"ventilation", 50, 190}, {"hum", 190, 300}, {"piping", 300, 600}, {"high", 600, 2000}, {"total", 50, 2000}};
}

Band ParseBand(const std::string& text) {
  const std::string what = "--band: '" + text + "': ";
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) throw SummaryUsageError(what + "expected NAME=LOW-HIGH, e.g. hum=190-300");
  Band band;
  band.name = text.substr(0, eq);
  if (!validBandName(band.name))
    throw SummaryUsageError(what + "a band name starts with a letter and holds only letters, digits, '_' and '-'");
  const char* p = text.data() + eq + 1;
  const char* end = text.data() + text.size();
  // Checked before parsing for a clear message, and because "-0" would become -0.0, which passes
  // the later test for values below 0.
  if (p != end && *p == '-') throw SummaryUsageError(what + "frequencies cannot be negative");
  p = parseNumber(p, end, band.low);
  if (!p || p == end || *p != '-') throw SummaryUsageError(what + "expected NAME=LOW-HIGH with LOW and HIGH in Hz");
  ++p;
  if (p != end && *p == '-') throw SummaryUsageError(what + "frequencies cannot be negative");
  p = parseNumber(p, end, band.high);
  if (!p || p != end) throw SummaryUsageError(what + "expected NAME=LOW-HIGH with LOW and HIGH in Hz");
  if (band.low < 0 || band.high < 0) throw SummaryUsageError(what + "frequencies cannot be negative");
  if (band.low >= band.high) throw SummaryUsageError(what + "LOW must be below HIGH");
  return band;
}

std::vector<Band> ParseBands(const std::vector<std::string>& texts) {
  std::vector<Band> bands;
  for (const std::string& t : texts) {
    Band b = ParseBand(t);
    // Names are compared case-sensitively, so "hum" and "Hum" are two bands. An empty input gives
    // an empty list, not the defaults.
    for (const Band& earlier : bands)
      if (earlier.name == b.name) throw SummaryUsageError("--band: '" + b.name + "' given twice");
    bands.push_back(std::move(b));
  }
  return bands;
}

double ParseIntervalSeconds(const std::string& text) {
  // Up to a week: longer rows would make neither a readable CSV nor a picture.
  const auto v = ParseSeconds(text, 604800);
  if (!v) throw SummaryUsageError("--interval: '" + text + "' is not a number of seconds above 0 (at most 604800)");
  return *v;
}

// Rounds to the nearest whole number of blocks, so the real row length can differ from the
// requested one; a very short interval still gets one block.
std::int64_t IntervalBlocks(double seconds, std::uint32_t sampleRate) {
  const double blocks = std::nearbyint(seconds * sampleRate / kBlockSamples);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(blocks));
}

// Takes the bins whose frequency lies in [low, high). At 44100 Hz bins are about 43.07 Hz apart,
// so 190-300 gives bins 5 (215.3 Hz) and 6 (258.4 Hz): bin 4 is at 172.3 and bin 7 at 301.5. With
// no match the initial {1, 0} remains, first above last.
BinRange BandBins(const Band& band, std::uint32_t sampleRate) {
  BinRange r{1, 0};
  bool any = false;
  for (int k = 1; k <= kMagnitudeCount; ++k) {
    // Exact: k * rate is an integer below 2^53 and 1024 a power of two.
    const double f = static_cast<double>(k) * sampleRate / kTransformLength;
    if (f >= band.low && f < band.high) {
      if (!any) r.first = k;
      r.last = k;
      any = true;
    }
  }
  return r;
}

void CheckBandsAt(const std::vector<Band>& bands, std::uint32_t sampleRate) {
  for (const Band& b : bands)
    if (BandBins(b, sampleRate).empty()) {
      std::string text;
      putShortest(text, b.low);
      text += "-";
      putShortest(text, b.high);
      // The 511ull makes the product 64 bits wide, so a high rate cannot overflow it; the division
      // drops the fraction, 44100 Hz giving 22006.
      throw SummaryUsageError("band '" + b.name + "' (" + text + " Hz) holds no frequency bin at " +
                              std::to_string(sampleRate) + " Hz (bins are " + std::to_string(sampleRate) +
                              "/1024 Hz apart, up to " + std::to_string(sampleRate * 511ull / 1024) + " Hz)");
    }
}

BandAccumulator::BandAccumulator(const std::vector<Band>& bands, std::uint32_t sampleRate) {
  CheckBandsAt(bands, sampleRate);
  for (const Band& b : bands) bins_.push_back(BandBins(b, sampleRate));
  sums_.assign(bins_.size(), 0.0);
}

void BandAccumulator::add(const MagnitudeArray& magnitude) {
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    double s = 0;
    for (int k = bins_[i].first; k <= bins_[i].last; ++k) {
      // Bin k is stored at element k - 1, as the array leaves out bin 0. Squares are summed, so
      // the total is a power; a bin in overlapping bands counts in each.
      const double m = magnitude[static_cast<std::size_t>(k - 1)];
      s += m * m;
    }
    sums_[i] += s;
  }
  ++blocks_;
}

std::vector<double> BandAccumulator::levels() const {
  std::vector<double> out;
  out.reserve(sums_.size());
  for (double s : sums_) {
    // The mean power per block, so rows of different length compare directly. A ratio of 100 is 20
    // dB before the floor applies. Silence, or no blocks at all (0 / 0 is NaN), fails the test
    // above 0 and gets the floor instead of a logarithm of zero.
    const double ratio = s / static_cast<double>(blocks_) / kBandReference;
    out.push_back(ratio > 0 ? std::max(kBandFloorDb, 10.0 * std::log10(ratio)) : kBandFloorDb);
  }
  return out;
}

void BandAccumulator::reset() {
  std::fill(sums_.begin(), sums_.end(), 0.0);
  blocks_ = 0;
}

std::string BandsCsvHeader(const std::vector<Band>& bands) {
  std::string h = "file,colony,utc,time_s,blocks";
  for (const Band& b : bands) h += "," + b.name;
  h += '\n';
  return h;
}

// The cells must keep the order of BandsCsvHeader. An unknown UTC time leaves its cell empty, so
// the later columns stay in place.
std::string BandsCsvRow(const BandRow& row) {
  std::string out;
  out.reserve(64 + row.file.size() + row.colony.size() + 10 * row.levels.size());
  AppendCsvTextCell(out, row.file);
  out += ',';
  AppendCsvTextCell(out, row.colony);
  out += ',';
  if (row.utc) out += FormatUtc(*row.utc);
  out += ',';
  putShortest(out, row.timeSeconds);
  out += ',';
  out += std::to_string(row.blocks);
  for (double level : row.levels) {
    out += ',';
    putTwoDecimals(out, level);
  }
  out += '\n';
  return out;
}

std::string FormatUtc(UtcMicros t) {
  // Floor division keeps the time of day non-negative before the epoch: t = -1 gives ms = -1, days
  // = -1 and rest = 86399999, which is 23:59:59.999 of the day before. Microseconds are cut off,
  // not rounded.
  const std::int64_t ms = FloorDiv(t, 1000);
  const std::int64_t days = FloorDiv(ms, 86'400'000);
  std::int64_t rest = ms - days * 86'400'000;
  const CivilDate d = CivilFromDays(days);
  const int hour = static_cast<int>(rest / 3'600'000);
  rest %= 3'600'000;
  const int minute = static_cast<int>(rest / 60'000);
  rest %= 60'000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(d.year), d.month,
                d.day, hour, minute, static_cast<int>(rest / 1000), static_cast<int>(rest % 1000));
  return buf;
}

BandRowMaker::BandRowMaker(const std::vector<Band>& bands, std::uint32_t sampleRate, std::int64_t intervalBlocks,
                           std::string file, std::string colony, std::optional<UtcMicros> start)
    : acc_(bands, sampleRate),
      rate_(sampleRate),
      intervalBlocks_(std::max<std::int64_t>(1, intervalBlocks)),
      file_(std::move(file)),
      colony_(std::move(colony)),
      start_(start) {}

BandRow BandRowMaker::makeRow() {
  BandRow row;
  row.file = file_;
  row.colony = colony_;
  // The row's time is that of its first block, computed from the block index rather than by adding
  // up intervals, so rounding errors do not accumulate.
  row.timeSeconds = static_cast<double>(firstBlock_ * kBlockSamples) / rate_;
  if (start_) row.utc = *start_ + BlockOffsetMicros(firstBlock_, rate_);
  row.blocks = acc_.blocks();
  row.levels = acc_.levels();
  // Only after blocks and levels are copied may the sums be cleared; the next row then starts at
  // the block after the last one added.
  acc_.reset();
  firstBlock_ = nextBlock_;
  return row;
}

std::optional<BandRow> BandRowMaker::add(const MagnitudeArray& magnitude) {
  acc_.add(magnitude);
  // Must advance before makeRow(), which takes nextBlock_ as the start of the following row.
  ++nextBlock_;
  if (acc_.blocks() < intervalBlocks_) return std::nullopt;
  return makeRow();
}

// Gives the blocks left over from the last full interval, if there are any. A second call returns
// nothing, since makeRow() resets the count.
std::optional<BandRow> BandRowMaker::finish() {
  if (acc_.blocks() == 0) return std::nullopt;
  return makeRow();
}

}  // namespace vorblin
