// The window's two capture blocks: the flag alone decides which block came
// back, the other one is queued, and the returned buffer is analysed whole.
#include "capture/double_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorblin {
namespace {

SampleBuffer blockOf(Sample v) {
  SampleBuffer b{};
  for (int i = 0; i < kBlockSamples; ++i) b[i] = v;
  return b;
}

TEST(MMWimData, FlagAloneAlternatesBuffersAndQueuesTheOtherBlock) {
  AnalysisState st;
  st.BufferA = blockOf(16384);  // bin 1 = 162.97444
  st.BufferB = SampleBuffer{};  // silence
  std::vector<BlockId> queued;
  auto queue = [&](BlockId b) { queued.push_back(b); };

  EXPECT_EQ(MMWimData(st, queue), BlockId::A);
  EXPECT_TRUE(st.FillingB);
  EXPECT_EQ(st.Magnitude[0], 162.97444f);

  EXPECT_EQ(MMWimData(st, queue), BlockId::B);
  EXPECT_FALSE(st.FillingB);
  EXPECT_EQ(st.Magnitude[0], 0.0f);

  EXPECT_EQ(MMWimData(st, queue), BlockId::A);
  EXPECT_EQ(queued, (std::vector<BlockId>{BlockId::B, BlockId::A, BlockId::B}));
}

TEST(MMWimData, UpperHalfOfTheBufferIsAnalysedAsItStands) {
  // The device only writes cells 0..511; cells 512..1023 are part of the
  // transform input and are expected to stay zero.
  AnalysisState st;
  st.BufferA = blockOf(16384);
  MMWimData(st, [](BlockId) {});
  const float withZeros = st.Magnitude[1];
  st.BufferA[700] = 1000;
  st.FillingB = false;
  MMWimData(st, [](BlockId) {});
  EXPECT_EQ(withZeros, 0.0f);
  EXPECT_NE(st.Magnitude[1], 0.0f);
}

}  // namespace
}  // namespace vorblin
