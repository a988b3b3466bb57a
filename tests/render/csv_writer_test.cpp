// The --csv magnitudes' text: ShortestFloat writes every float exactly as
// std::to_chars does. The bit patterns are walked with a stride (every sign,
// exponent and form, about four million floats), and every float whose
// pattern is within a few steps of a power of two or of ten, where the two
// forms' lengths and the digits' count change. VORBLIN_EVERY_FLOAT=1 walks all
// 2^32 patterns instead (minutes).
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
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

}  // namespace
}  // namespace vorblin
