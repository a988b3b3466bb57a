// The pictures and the CSV that vorblin-render makes, checked against the
// block analysis and the spectrogram's level and colour rules.
#include <gtest/gtest.h>

#include <QImage>
#include <charconv>

#include "analysis/block_analysis.h"
#include "display/waterfall.h"
#include "render/render.h"
#include "render_test_util.h"

namespace vorblin {
namespace {

using test_support::Cosine;
using test_support::ReadCsv;
using test_support::RunTool;
using test_support::WriteSound;

float ParseFloat(const std::string& text) {
  float v = -1;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << "'" << text << "'";
  return v;
}

QRgb Brightened(QRgb c) {
  auto ch = [](int v) { return std::min(v + 128, 255); };
  return qRgb(ch(qRed(c)), ch(qGreen(c)), ch(qBlue(c)));
}

bool IsGridColumn(int x, std::uint32_t rate) {
  for (int i = 0; i < kGridLines; ++i)
    if (GridColumn(i, rate) == x) return true;
  return false;
}

struct ToneCase {
  std::uint32_t rate;
  int bin;
  double amplitude;
  const char* sensitivity;  // as typed
  float s;                  // the float it stands for
};

void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << c.rate << " Hz, bin " << c.bin << ", amplitude " << c.amplitude << ", sensitivity " << c.sensitivity;
}

class ToneRowsTest : public ::testing::TestWithParam<ToneCase> {};

// Row r of the strip and of the view comes from block 2r + 1: every painted
// column holds the colour of the level that the block's magnitude gives at
// the chosen sensitivity, brightened where a grid line runs.
TEST_P(ToneRowsTest, RowsHoldTheColoursOfTheLevelsOfEverySecondBlock) {
  const ToneCase& c = GetParam();
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString();
  // 11 blocks: 5 ticks, and a last odd block that reaches no row. The tone
  // fades in, so each row differs from the one before.
  std::vector<std::int16_t> samples = Cosine(c.bin, c.amplitude, 11 * kBlockSamples);
  for (std::size_t t = 0; t < samples.size(); ++t)
    samples[t] = static_cast<std::int16_t>(std::nearbyint(samples[t] * (0.1 + 0.9 * double(t) / samples.size())));
  WriteSound(d + "/tone.wav", samples, static_cast<int>(c.rate));

  const auto r = RunTool({d + "/tone.wav", "--strip", d + "/s.png", "--view", d + "/v.bmp", "--csv", d + "/c.csv",
                          "--sensitivity", c.sensitivity});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto csv = ReadCsv(d + "/c.csv");
  ASSERT_EQ(csv.size(), 1u + 11u);
  const QImage strip(QString::fromStdString(d + "/s.png"));
  const QImage view(QString::fromStdString(d + "/v.bmp"));
  ASSERT_EQ(strip.size(), QSize(kSpectrogramWidth, 5));
  ASSERT_EQ(view.size(), QSize(kSpectrogramWidth, kSpectrogramHeight));

  const ColourScale scale;
  for (int row = 0; row < 5; ++row) {
    const auto& line = csv[1 + 2 * row + 1];
    ASSERT_EQ(line.size(), 2u + kMagnitudeCount);
    ASSERT_EQ(line[0], std::to_string(2 * row + 1));
    const int toneLevel = SpectrogramLevel(ParseFloat(line[2 + c.bin - 1]), c.s);
    EXPECT_GT(toneLevel, 40) << "the tone should stand out in row " << row;
    for (int x = 1; x < kSpectrogramWidth; ++x) {
      const int bin = (x + 1) / 2;
      QRgb expected = toQRgb(scale.table[SpectrogramLevel(ParseFloat(line[2 + bin - 1]), c.s)]);
      if (IsGridColumn(x, c.rate)) expected = Brightened(expected);
      ASSERT_EQ(strip.pixel(x, row), expected) << "strip row " << row << " column " << x;
      ASSERT_EQ(view.pixel(x, row), expected) << "view row " << row << " column " << x;
    }
  }
  // The view's cursor lies under the newest row; below it the image is as
  // the start-up left it.
  for (int x = 0; x < kSpectrogramWidth; ++x) EXPECT_EQ(view.pixel(x, 5), qRgb(255, 255, 255)) << x;
  EXPECT_EQ(view.pixel(2 * c.bin, 6), IsGridColumn(2 * c.bin, c.rate) ? qRgb(128, 128, 128) : qRgb(0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Tones, ToneRowsTest,
                         ::testing::Values(ToneCase{44100, 64, 16384, "0.5", 0.5f},
                                           ToneCase{8000, 23, 3000, "2.0", 2.0f},
                                           ToneCase{48000, 100, 400, "20", 20.0f},
                                           ToneCase{22050, 6, 30000, "0.1", 0.1f}),
                         [](const ::testing::TestParamInfo<ToneCase>& info) {
                           return std::to_string(info.param.rate) + "Hz_bin" + std::to_string(info.param.bin);
                         });

// The CSV carries the block analysis to the last bit, as the shortest text
// that reads back to the same float.
TEST(RenderCsv, CarriesTheBlockAnalysisValuesExactly) {
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString();
  std::vector<std::int16_t> samples(kBlockSamples, 16384);  // block 0: equal samples
  const auto cosine = Cosine(64, 16384, kBlockSamples);     // block 1: cosine at bin 64
  samples.insert(samples.end(), cosine.begin(), cosine.end());
  WriteSound(d + "/in.wav", samples, 44100);
  ASSERT_EQ(RunTool({d + "/in.wav", "--csv", d + "/c.csv"}).status, 0);

  const auto csv = ReadCsv(d + "/c.csv");
  ASSERT_EQ(csv.size(), 3u);
  const auto& head = csv[0];
  ASSERT_EQ(head.size(), 2u + kMagnitudeCount);
  EXPECT_EQ(head[0], "block");
  EXPECT_EQ(head[1], "time_s");
  EXPECT_EQ(head[2], "43.06640625");           // 44100 / 1024
  EXPECT_EQ(head[2 + 510], "22006.93359375");  // bin 511

  const struct {
    int line, bin;
    const char* text;
  } cells[] = {
      {1, 1, "162.97444"}, {1, 3, "54.32565"},  {1, 511, "0.49999872"}, {1, 2, "0"},  {2, 64, "128.00008"},
      {2, 63, "80.87974"}, {2, 65, "82.08677"}, {2, 62, "0"},           {2, 66, "0"},
  };
  for (const auto& c : cells)
    EXPECT_EQ(csv[c.line][2 + c.bin - 1], c.text) << "block " << c.line - 1 << " bin " << c.bin;
  EXPECT_EQ(csv[1][0], "0");
  EXPECT_EQ(csv[1][1], "0");
  EXPECT_EQ(csv[2][0], "1");
  EXPECT_EQ(std::stod(csv[2][1]), 512.0 / 44100.0);

  // Every other cell reads back to exactly what the analysis stores.
  BlockSpectrum st;
  SampleBuffer block{};
  std::copy(cosine.begin(), cosine.end(), block.begin());
  AnalyseBuffer(st, block);
  for (int k = 1; k <= kMagnitudeCount; ++k) ASSERT_EQ(ParseFloat(csv[2][2 + k - 1]), st.Magnitude[k - 1]) << k;
}

// The strip paints each row on its own one-row image; that must give the
// very pixels that painting every row into one tall cleared and gridded image
// gives, with the magnitudes of blocks 1, 3, 5, ... analysed independently.
TEST(RenderStrip, EqualsEveryRowPaintedIntoOneTallImage) {
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString();
  constexpr int kRows = 9;
  constexpr std::uint32_t kRate = 8000;  // 5 grid lines inside, column 0 among them
  std::vector<std::int16_t> samples(2 * kRows * kBlockSamples + 700);
  std::uint32_t noise = 12345;
  for (std::size_t t = 0; t < samples.size(); ++t) {
    noise = noise * 1664525u + 1013904223u;
    samples[t] = static_cast<std::int16_t>(static_cast<int>(noise >> 16) % 4000 - 2000 +
                                           static_cast<int>(6000 * std::sin(double(t) * t * 1e-5)));
  }
  WriteSound(d + "/in.flac", samples, kRate, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  ASSERT_EQ(RunTool({d + "/in.flac", "--strip", d + "/s.bmp", "--sensitivity", "1.3"}).status, 0);

  const ColourScale scale;
  Surface tall(kSpectrogramWidth, kRows);
  ClearSpectrogram(tall);
  DrawGrid(tall, kRate);
  for (int r = 0; r < kRows; ++r) {
    BlockSpectrum st;
    SampleBuffer block{};
    const auto first = samples.begin() + (2 * r + 1) * kBlockSamples;
    std::copy(first, first + kBlockSamples, block.begin());
    AnalyseBuffer(st, block);
    PaintRow(tall, r, st.Magnitude, 1.3f, scale.table);
    BrightenGridRow(tall, r, kRate);
  }
  const QImage strip(QString::fromStdString(d + "/s.bmp"));
  ASSERT_EQ(strip.size(), tall.image().size());
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kSpectrogramWidth; ++x) ASSERT_EQ(strip.pixel(x, y), tall.image().pixel(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace vorblin
