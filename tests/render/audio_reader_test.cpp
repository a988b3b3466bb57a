// Reading recorded sound as the 16-bit blocks the live capture would deliver.
#include "render/audio_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <thread>

#include "render_test_util.h"

namespace vorblin {
namespace {

using test_support::WriteSound;

class AudioReaderTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_.path() + "/" + name).toStdString(); }
  QTemporaryDir dir_;
};

// Reads every block of `channel` and returns the samples, in order.
std::vector<Sample> ReadAll(AudioReader& reader) {
  std::vector<Sample> all;
  SampleBuffer block{};
  while (reader.nextBlock(block.data())) all.insert(all.end(), block.begin(), block.begin() + kBlockSamples);
  return all;
}

TEST_F(AudioReaderTest, EveryEncodingGivesBackTheSixteenBitSamplesOfTheChosenChannel) {
  // Two channels of 1300 frames: two whole blocks and a partial one that is
  // dropped. Extremes and odd values show any scaling or rounding.
  constexpr int kFrames = 1300;
  std::vector<std::int16_t> interleaved;
  std::vector<Sample> left, right;
  for (int i = 0; i < kFrames; ++i) {
    const auto l = static_cast<Sample>(i == 0 ? -32768 : i == 1 ? 32767 : (i * 7919) % 65536 - 32768);
    const auto r = static_cast<Sample>(~l);
    interleaved.push_back(l);
    interleaved.push_back(r);
    if (i < 2 * kBlockSamples) {
      left.push_back(l);
      right.push_back(r);
    }
  }
  const struct {
    const char* name;
    int format;
  } cases[] = {
      {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},   {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},  {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSound(path(c.name), interleaved, 44100, 2, c.format);
    AudioReader first(path(c.name));
    EXPECT_EQ(first.format().sampleRate, 44100u);
    EXPECT_EQ(first.format().channels, 2);
    EXPECT_EQ(ReadAll(first), left);
    EXPECT_EQ(first.framesRead(), 2 * kBlockSamples);
    AudioReader second(path(c.name));
    second.selectChannel(1);
    EXPECT_EQ(ReadAll(second), right);
  }
}

TEST_F(AudioReaderTest, FloatSamplesAreScaledRoundedToEvenAndClamped) {
  // Full scale is 1.0 = 32768; beyond it the capture would clip; NaN has no
  // sample value and reads as silence.
  const struct {
    float in;
    Sample out;
  } cases[] = {
      {0.5f, 16384},     {-1.0f, -32768},     {1.0f, 32767},
      {1.5f, 32767},     {-2.0f, -32768},     {0.5f / 32768, 0},
      {1.5f / 32768, 2}, {-2.5f / 32768, -2}, {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  std::vector<float> samples(kBlockSamples, 0.0f);
  for (std::size_t i = 0; i < std::size(cases); ++i) samples[i] = cases[i].in;
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path("f.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, samples.data(), kBlockSamples);
  sf_close(f);

  AudioReader reader(path("f.wav"));
  SampleBuffer block{};
  ASSERT_TRUE(reader.nextBlock(block.data()));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(block[i], cases[i].out) << "float " << cases[i].in;
  EXPECT_FALSE(reader.nextBlock(block.data()));
}

TEST_F(AudioReaderTest, AChannelBeyondTheFileIsRefusedByNumber) {
  WriteSound(path("s.wav"), std::vector<std::int16_t>(2 * 600, 1), 8000, 2);
  AudioReader reader(path("s.wav"));
  try {
    reader.selectChannel(2);
    FAIL() << "channel 3 of a stereo file was accepted";
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "has 2 channels, no channel 3");
  }
}

// The seed corpus of the fuzz target, replayed through the same entry point:
// each seed gives the block count listed in EXPECTED, and reading from memory
// agrees sample for sample with reading the file.
TEST(AudioReaderCorpus, SeedsReplayToTheirExpectedBlocks) {
  const std::string dir = VORBLIN_RENDER_CORPUS_DIR;
  std::ifstream list(dir + "/EXPECTED");
  ASSERT_TRUE(list) << "no " << dir << "/EXPECTED";
  int seeds = 0;
  for (std::string name; list >> name;) {
    if (name[0] == '#') {
      std::getline(list, name);
      continue;
    }
    std::int64_t expected = 0;
    list >> expected;
    SCOPED_TRACE(name);
    QFile file(QString::fromStdString(dir + "/" + name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(CountBlocksInMemory(bytes.constData(), static_cast<std::size_t>(bytes.size())), expected);
    if (expected >= 0) {
      AudioReader fromFile(dir + "/" + name);
      AudioReader fromMemory(bytes.constData(), static_cast<std::size_t>(bytes.size()));
      const auto samples = ReadAll(fromFile);
      EXPECT_EQ(samples.size(), static_cast<std::size_t>(expected) * kBlockSamples);
      EXPECT_EQ(ReadAll(fromMemory), samples);
    }
    ++seeds;
  }
  EXPECT_GE(seeds, 1) << "EXPECTED lists no seed";
}

}  // namespace
}  // namespace vorblin

namespace vorblin {
namespace {

// A file that libsndfile refuses must not cost another thread its open
// descriptor: libsndfile closes the descriptor of a failed open itself,
// and a second close of the same number would hit whatever another thread
// opened under it meanwhile.
TEST_F(AudioReaderTest, ARefusedFileClosesNoOtherThreadsDescriptor) {
  std::ofstream(path("text.wav")) << "no sound here";
  const std::string refused = path("text.wav");
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) continue;
        try {
          AudioReader reader(refused);
        } catch (const ReadError&) {
        }
        const char byte = 'x';
        if (::send(fds[1], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN) ++lost;
        // Closed only when still ours: a descriptor lost to another close
        // may already be someone else's.
        if (::fcntl(fds[0], F_GETFD) >= 0) ::close(fds[0]);
        if (::fcntl(fds[1], F_GETFD) >= 0) ::close(fds[1]);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost.load(), 0);
}

}  // namespace
}  // namespace vorblin
