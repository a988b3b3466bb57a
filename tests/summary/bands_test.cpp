// Band levels: which bins a band holds, the decibel scale against a real
// analysed sine, the cutting into intervals, the CSV row and the values the
// command line takes.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/block_analysis.h"
#include "summary/bands.h"

namespace vorblin {
namespace {

// The magnitudes of one block of `amplitude` * cos at `hz`, through the
// block analysis.
MagnitudeArray AnalysedSine(double hz, double amplitude, std::uint32_t rate) {
  BlockSpectrum state;
  SampleBuffer block{};
  for (int n = 0; n < kBlockSamples; ++n)
    block[static_cast<std::size_t>(n)] =
        static_cast<Sample>(std::nearbyint(amplitude * std::cos(2 * M_PI * hz * n / rate)));
  AnalyseBuffer(state, block);
  return state.Magnitude;
}

struct EdgeCase {
  const char* what;
  Band band;
  std::uint32_t rate;
  int first, last;
};

// Bin k stands for k * rate / 1024 Hz; a band takes the bins in [low, high).
TEST(BandBins, TakeTheBinsFromLowUpToButNotIncludingHigh) {
  const EdgeCase cases[] = {
      {"edges exactly on bins: 250 Hz is bin 32, 500 Hz bin 64", {"b", 250, 500}, 8000, 32, 63},
      {"low just above a bin", {"b", 250.001, 500}, 8000, 33, 63},
      {"high just above a bin", {"b", 250, 500.001}, 8000, 32, 64},
      {"hum at 44100 (bins 43.07 Hz apart)", {"hum", 190, 300}, 44100, 5, 6},
      {"ventilation at 44100", {"ventilation", 50, 190}, 44100, 2, 4},
      {"total at 8000", {"total", 50, 2000}, 8000, 7, 255},
      {"above the top bin is cut at 511", {"b", 3000, 10000}, 8000, 384, 511},
      {"bin 0 is never part of a band", {"b", 0, 10}, 8000, 1, 1},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const BinRange r = BandBins(c.band, c.rate);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
  }
  EXPECT_TRUE(BandBins({"gap", 250.5, 257}, 8000).empty());   // between bins 32 (250) and 33 (257.8)
  EXPECT_TRUE(BandBins({"high", 5000, 6000}, 8000).empty());  // above 3992 Hz
  EXPECT_THROW(CheckBandsAt({{"ok", 50, 2000}, {"gap", 250.5, 257}}, 8000), SummaryUsageError);
  try {
    BandAccumulator({{"gap", 250.5, 257}}, 8000);
    FAIL() << "no error";
  } catch (const SummaryUsageError& e) {
    EXPECT_NE(std::string(e.what()).find("'gap'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("8000 Hz"), std::string::npos) << e.what();
  }
}

// A full-scale sine reads 0 dB in a band that holds its leakage, and within
// about 1 dB in the narrow default bands; half amplitude is 6 dB less;
// silence is the floor.
TEST(BandLevels, AFullScaleSineReadsZeroDecibels) {
  struct Case {
    double hz;
    std::uint32_t rate;
    std::size_t band;  // index into the default bands
    double expected, tolerance;
  };
  const Case cases[] = {
      {1000, 44100, 4, 0.0, 0.05},  // total 50-2000 Hz holds the whole spread
      {236.9, 44100, 1, 0.0, 1.0},  // hum (bins 5 and 6), at its middle
      {430.7, 44100, 2, 0.0, 1.0},  // piping, on bin 10
      {120, 44100, 0, 0.0, 1.0},    // ventilation
      {1000, 8000, 4, 0.0, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    BandAccumulator acc(DefaultBands(), c.rate);
    acc.add(AnalysedSine(c.hz, 32767, c.rate));
    EXPECT_NEAR(acc.levels()[c.band], c.expected, c.tolerance);
  }
  BandAccumulator half(DefaultBands(), 44100);
  half.add(AnalysedSine(1000, 16384, 44100));
  EXPECT_NEAR(half.levels()[4], -6.02, 0.05);
  // The sine in "total" is far below it in "ventilation".
  EXPECT_LT(half.levels()[0], -30);

  BandAccumulator silence(DefaultBands(), 44100);
  silence.add(MagnitudeArray{});
  for (double level : silence.levels()) EXPECT_EQ(level, kBandFloorDb);
}

// The mean is over blocks, of energies: a loud and a silent block read 3 dB
// below the loud one alone.
TEST(BandLevels, AverageEnergyOverTheIntervalsBlocks) {
  const MagnitudeArray loud = AnalysedSine(1000, 32767, 44100);
  BandAccumulator acc({{"total", 50, 2000}}, 44100);
  acc.add(loud);
  const double one = acc.levels()[0];
  acc.add(MagnitudeArray{});
  EXPECT_EQ(acc.blocks(), 2);
  EXPECT_NEAR(acc.levels()[0], one - 10 * std::log10(2.0), 1e-9);
  acc.reset();
  EXPECT_EQ(acc.blocks(), 0);
  acc.add(loud);
  EXPECT_NEAR(acc.levels()[0], one, 1e-12);
}

// Blocks are cut into intervals of whole blocks; each row says where its
// interval starts (seconds and UTC) and how many blocks it holds, the last
// one fewer; a row's level is that of its own blocks only.
TEST(BandRows, CutTheBlocksIntoIntervalsWithTheirStartTimes) {
  const std::vector<Band> bands = {{"b", 900, 1100}};
  const std::uint32_t rate = 8000;
  BandRowMaker maker(bands, rate, 3, "hive.wav", "7", UtcMicros{1'000'000'000'000'000});
  std::vector<BandRow> rows;
  // Block i is a sine of amplitude 1000 * (i + 1): each interval has its own level.
  for (int i = 0; i < 7; ++i)
    if (auto r = maker.add(AnalysedSine(1000, 1000.0 * (i + 1), rate))) rows.push_back(*r);
  if (auto r = maker.finish()) rows.push_back(*r);
  EXPECT_FALSE(maker.finish().has_value());
  ASSERT_EQ(rows.size(), 3u);

  const std::int64_t blocks[] = {3, 3, 1};
  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const std::int64_t first = 3 * static_cast<std::int64_t>(r);
    EXPECT_EQ(rows[r].blocks, blocks[r]);
    EXPECT_EQ(rows[r].timeSeconds, first * 512.0 / rate);
    EXPECT_EQ(*rows[r].utc, 1'000'000'000'000'000 + first * 64'000);  // 512 samples at 8 kHz: 64 ms
    BandAccumulator own(bands, rate);
    for (std::int64_t i = first; i < first + blocks[r]; ++i) own.add(AnalysedSine(1000, 1000.0 * (i + 1), rate));
    EXPECT_EQ(rows[r].levels, own.levels());
    EXPECT_EQ(rows[r].file, "hive.wav");
    EXPECT_EQ(rows[r].colony, "7");
  }
  EXPECT_LT(rows[0].levels[0], rows[1].levels[0]);
}

TEST(BandRows, WholeBlocksPerInterval) {
  EXPECT_EQ(IntervalBlocks(1, 44100), 86);   // 86.13
  EXPECT_EQ(IntervalBlocks(1, 48000), 94);   // 93.75
  EXPECT_EQ(IntervalBlocks(60, 8000), 938);  // 937.5: ties to even
  EXPECT_EQ(IntervalBlocks(0.001, 8000), 1);
  EXPECT_EQ(BlockOffsetMicros(86, 44100), 998458);  // 44032 samples, rounded down
}

TEST(BandsCsv, HeaderAndRowsKeepTheirColumnsAndNumberForms) {
  EXPECT_EQ(BandsCsvHeader(DefaultBands()), "file,colony,utc,time_s,blocks,ventilation,hum,piping,high,total\n");
  BandRow row;
  row.file = "a,b \"x\".wav";
  row.colony = "7";
  row.utc = UtcMicros{1629184500'123456};
  row.timeSeconds = 0.1;
  row.blocks = 86;
  row.levels = {-3.14159, kBandFloorDb, -0.001, 0.005, -12.345};
  EXPECT_EQ(BandsCsvRow(row),
            "\"a,b \"\"x\"\".wav\",7,2021-08-17T07:15:00.123Z,0.1,86,-3.14,-200.00,0.00,0.01,-12.35\n");
  row.file = "plain.wav";
  row.colony.clear();
  row.utc.reset();
  row.levels = {};
  EXPECT_EQ(BandsCsvRow(row), "plain.wav,,,0.1,86\n");
  EXPECT_EQ(FormatUtc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatUtc(951782400'000000), "2000-02-29T00:00:00.000Z");
}

TEST(BandOptions, GoodValuesAreTakenAndBadOnesNamed) {
  const Band b = ParseBand("warble=225-285.5");
  EXPECT_EQ(b.name, "warble");
  EXPECT_EQ(b.low, 225);
  EXPECT_EQ(b.high, 285.5);
  const char* bad[] = {"hum",        "hum=",         "hum=190",   "hum=300-190", "hum=190-190",
                       "hum=-5-100", "hum=5--100",   "hum=a-b",   "=190-300",    "1hum=1-2",
                       "h,m=1-2",    "hum=190-300x", "hum=nan-5", "hum=1-inf",   "hum= 190-300"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      ParseBand(text);
      FAIL() << "accepted";
    } catch (const SummaryUsageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("--band: '", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  EXPECT_THROW(ParseBands({"a=1-2", "a=3-4"}), SummaryUsageError);
  EXPECT_EQ(ParseIntervalSeconds("0.5"), 0.5);
  for (const char* text : {"0", "-1", "x", "", "1s", "inf", "nan", "1e9"})
    EXPECT_THROW(ParseIntervalSeconds(text), SummaryUsageError) << text;
}

}  // namespace
}  // namespace vorblin
