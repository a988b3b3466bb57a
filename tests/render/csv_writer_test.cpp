// The --csv magnitudes' text: ShortestFloat writes every float exactly as
// std::to_chars does. The bit patterns are walked with a stride (every sign,
// exponent and form, about four million floats), and every float whose
// pattern is within a few steps of a power of two or of ten, where the two
// forms' lengths and the digits' count change. VORBLIN_EVERY_FLOAT=1 walks all
// 2^32 patterns instead (minutes). CsvWriter::block, which works out a
// line's digits for all its numbers before it writes their text, writes the
// same numbers in a line.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "render/csv_writer.h"

namespace vorblin {
namespace {

// The first pattern of [from, to) whose text differs, as "bits: ours vs
// std::to_chars"; empty when all agree.
std::string FirstDifference(std::uint64_t from, std::uint64_t to, std::uint64_t stride) {
  char ours[64], theirs[64];
  for (std::uint64_t b = from; b < to; b += stride) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(b));
    const char* end = ShortestFloat(ours, v);
    const char* theirEnd = std::to_chars(theirs, theirs + sizeof theirs, v).ptr;
    if (std::string_view(ours, static_cast<std::size_t>(end - ours)) !=
        std::string_view(theirs, static_cast<std::size_t>(theirEnd - theirs)))
      return std::to_string(b) + ": " + std::string(ours, static_cast<std::size_t>(end - ours)) + " vs " +
             std::string(theirs, static_cast<std::size_t>(theirEnd - theirs));
  }
  return {};
}

TEST(CsvShortestFloat, EveryFormAsStdToChars) {
  const bool every = std::getenv("VORBLIN_EVERY_FLOAT") && std::string(std::getenv("VORBLIN_EVERY_FLOAT")) == "1";
  const std::uint64_t stride = every ? 1 : 1021;
  const unsigned parts = every ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
  const std::uint64_t all = std::uint64_t{1} << 32;
  std::vector<std::string> found(parts);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < parts; ++i)
    threads.emplace_back(
        [&, i] { found[i] = FirstDifference(all / parts * i, i + 1 == parts ? all : all / parts * (i + 1), stride); });
  for (auto& t : threads) t.join();
  for (const auto& f : found) EXPECT_EQ(f, "");

  // Around powers of two (the shorter rounding interval) and of ten (one
  // digit more, the forms' lengths swap), both signs.
  for (float sign : {1.0f, -1.0f}) {
    for (int p = -149; p <= 127; ++p) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(sign * std::ldexp(1.0f, p));
      EXPECT_EQ(FirstDifference(b > 4 ? b - 4 : 0, b + 5, 1), "") << "2^" << p;
    }
    for (int p = -45; p <= 38; ++p) {
      const float ten = sign * std::pow(10.0f, static_cast<float>(p));
      if (ten == 0.0f || std::isinf(ten)) continue;
      const std::uint32_t b = std::bit_cast<std::uint32_t>(ten);
      EXPECT_EQ(FirstDifference(b - 4, b + 5, 1), "") << "10^" << p;
    }
  }
  // The values std::to_chars writes its own way.
  for (float v : {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::max(), 256.0f, 0.1f, 1e6f, 123456792.0f})
    EXPECT_EQ(FirstDifference(std::bit_cast<std::uint32_t>(v), std::uint64_t{std::bit_cast<std::uint32_t>(v)} + 1, 1),
              "")
        << v;
}

// A line of the CSV through CsvWriter::block against std::to_chars: the
// edges of the fast path ([0.001, 2^23), fractions in the fixed form) and of
// the forms around it, and between them a walk over the fast path's bit
// patterns, every digit count and place of the point.
TEST(CsvWriterBlock, LineAsStdToChars) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> edges = {0.0f,
                                    -0.0f,
                                    std::numeric_limits<float>::denorm_min(),
                                    1e-40f,
                                    std::numeric_limits<float>::min(),
                                    1e-30f,
                                    1e-5f,
                                    0.0001f,
                                    0.00012345f,
                                    std::nextafter(0.001f, 0.0f),
                                    0.001f,
                                    std::nextafter(0.001f, 1.0f),
                                    0.0012345678f,
                                    0.01f,
                                    0.1f,
                                    0.125f,
                                    0.3f,
                                    0.5f,
                                    1.0f,
                                    1.5f,
                                    2.0f,
                                    9.999999f,
                                    10.0f,
                                    12.345678f,
                                    100.0f,
                                    1024.0f,
                                    1e6f,
                                    4194304.5f,
                                    std::nextafter(8388608.0f, 0.0f),
                                    8388608.0f,
                                    1e7f,
                                    16777216.0f,
                                    33567832.0f,
                                    1e10f,
                                    std::numeric_limits<float>::max(),
                                    inf,
                                    -inf,
                                    std::numeric_limits<float>::quiet_NaN(),
                                    -1.5f,
                                    -0.0012345f,
                                    -12.5f,
                                    -1e-20f};
  MagnitudeArray magnitude{};
  for (std::size_t i = 0; i < magnitude.size(); ++i) {
    const std::uint32_t from = std::bit_cast<std::uint32_t>(0.001f), to = std::bit_cast<std::uint32_t>(8388608.0f);
    magnitude[i] = i < edges.size() ? edges[i]
                                    : std::bit_cast<float>(static_cast<std::uint32_t>(
                                          from + (to - from) / magnitude.size() * i + static_cast<std::uint32_t>(i)));
  }
  for (std::int64_t index : {std::int64_t{0}, std::int64_t{12345}}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    CsvWriter writer(fileno(file), "line.csv");
    writer.block(index, 44100, magnitude);
    writer.flush();
    std::string written(std::size_t{1} << 16, '\0');
    std::rewind(file);
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);

    char number[64];
    std::string expected = std::to_string(index) + ",";
    expected.append(number,
                    std::to_chars(number, number + sizeof number, static_cast<double>(index) * 512 / 44100).ptr);
    for (float m : magnitude) {
      expected += ',';
      expected.append(number, std::to_chars(number, number + sizeof number, m).ptr);
    }
    expected += '\n';
    EXPECT_EQ(written, expected);
  }
}

}  // namespace
}  // namespace vorblin
