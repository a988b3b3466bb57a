/*
 * Checks the block spectrum against pinned floats and closed formulas. Each input fills only the
 * first kBlockSamples entries of a zeroed buffer, so the transform sees a short block followed by
 * zeros, and the expected leakage between bins follows from that. AnalyseBuffer fills a
 * BlockSpectrum, where bin k is at Magnitude[k-1] and bin 0 is read from ReBuf and ImBuf. The last
 * test holds AnalyseBlock to the same bits.
 */
#include "analysis/block_analysis.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vorblin {
namespace {

SampleBuffer blockOf(Sample v) {
  SampleBuffer b{};
  for (int i = 0; i < kBlockSamples; ++i) b[i] = v;
  return b;
}

TEST(BlockAnalysis, SilenceGivesZeroMagnitudes) {
  BlockSpectrum st;
  // Non-zero start values make an entry that the analysis fails to write show up.
  st.Magnitude.fill(1.0f);
  AnalyseBuffer(st, SampleBuffer{});
  for (float m : st.Magnitude) ASSERT_EQ(m, 0.0f);
}

struct ConstantCase {
  Sample v;
  std::vector<std::pair<int, float>> bins;  // bin k, exact Magnitude[k-1]
};

TEST(BlockAnalysis, ConstantBlockMatchesExactValuesAndTheSineLaw) {
  const ConstantCase cases[] = {
      {16384, {{1, 162.97444f}, {3, 54.32565f}, {5, 32.59611f}, {511, 0.49999872f}}},
      {-32768, {{1, 325.94888f}, {3, 108.6513f}, {511, 0.99999744f}}},
  };
  for (const auto& c : cases) {
    BlockSpectrum st;
    AnalyseBuffer(st, blockOf(c.v));
    // Equality, not a tolerance: a change in rounding or in the order of operations can fail here.
    for (auto [k, m] : c.bins) EXPECT_EQ(st.Magnitude[k - 1], m) << "v=" << c.v << " bin " << k;
    const double a = std::abs(c.v) / 32768.0;
    for (int k = 1; k <= 511; ++k) {
      if (k % 2 == 0) {
        ASSERT_EQ(st.Magnitude[k - 1], 0.0f) << "even bin " << k;
      } else {
        // 512 equal samples in a length of 1024 sum to a·sin(πk/2)/sin(πk/1024) in size: zero for
        // even k, a/sin(πk/1024) for odd k. With a = 0.5, bin 1 gives about 162.97.
        const double expected = a / std::sin(M_PI * k / 1024.0);
        ASSERT_NEAR(st.Magnitude[k - 1], expected, 2e-5 * expected) << "odd bin " << k;
      }
    }
  }
  BlockSpectrum st;
  AnalyseBuffer(st, blockOf(-32768));
  EXPECT_EQ(st.ReBuf[0], -512.0f);
  EXPECT_EQ(st.ImBuf[0], 0.0f);
}

TEST(BlockAnalysis, CosineAtBin64LeaksIntoOddBinsOnly) {
  SampleBuffer b{};
  for (int n = 0; n < kBlockSamples; ++n)
    b[n] = static_cast<Sample>(std::nearbyint(16384.0 * std::cos(2.0 * M_PI * 64.0 * n / 1024.0)));
  BlockSpectrum st;
  AnalyseBuffer(st, b);
  // Bin 64 gets 512 · 0.5 / 2 = 128. Two bins away the block spans a whole cycle of difference and
  // cancels; one bin away it spans half a cycle and leaves about 81.5, which the cosine's negative
  // frequency shifts down in bin 63 and up in bin 65.
  const std::pair<int, float> bins[] = {{64, 128.00008f}, {62, 0.0f},       {66, 0.0f},      {63, 80.87974f},
                                        {65, 82.08677f},  {61, 26.546692f}, {67, 27.754377f}};
  for (auto [k, m] : bins) EXPECT_EQ(st.Magnitude[k - 1], m) << "bin " << k;
}

TEST(BlockAnalysis, FullScaleSamplesConvertExactly) {
  SampleBuffer b{};
  b[0] = -32768;
  b[1] = 32767;
  BlockSpectrum st;
  // Bin 0 after the transform is the plain sum of the converted samples.
  AnalyseBuffer(st, b);
  // The sum is -2^-15, so both signs are divided by 32768.
  EXPECT_EQ(st.ReBuf[0], static_cast<float>(-1.0 + 0.999969482421875));
}

// The plain block analysis gives the window's numbers bit for bit: a block
// in the first half of a zeroed buffer, analysed as the window does.
TEST(AnalyseBlock, EqualsTheWindowsAnalysisOfTheSameBlockBitForBit) {
  std::vector<std::vector<Sample>> blocks;
  blocks.emplace_back(kBlockSamples, 0);
  blocks.emplace_back(kBlockSamples, -32768);
  std::vector<Sample> sine(kBlockSamples), noise(kBlockSamples), extremes(kBlockSamples);
  std::uint32_t seed = 12345;
  for (int i = 0; i < kBlockSamples; ++i) {
    sine[i] = static_cast<Sample>(std::lrint(20000 * std::sin(2 * M_PI * 23.3 * i / kTransformLength)));
    seed = seed * 1664525u + 1013904223u;
    noise[i] = static_cast<Sample>(seed >> 16);
    extremes[i] = i % 3 == 0 ? 32767 : -32768;
  }
  blocks.push_back(sine);
  blocks.push_back(noise);
  blocks.push_back(extremes);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    SampleBuffer buffer{};
    std::copy(blocks[b].begin(), blocks[b].end(), buffer.begin());
    BlockSpectrum window;
    AnalyseBuffer(window, buffer);
    BlockSpectrum plain;
    plain.ReBuf.fill(1.0f);  // what an earlier block left must not matter
    AnalyseBlock(plain, blocks[b].data());
    // Comparing bits also tells -0 from +0, which float equality would not.
    for (int k = 0; k < kMagnitudeCount; ++k)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(plain.Magnitude[k]), std::bit_cast<std::uint32_t>(window.Magnitude[k]))
          << "block " << b << " bin " << k + 1;
  }
}

}  // namespace
}  // namespace vorblin
