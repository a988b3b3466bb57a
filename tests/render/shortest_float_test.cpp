// The CSV's float text: byte for byte std::to_chars's shortest form.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "render/shortest_float.h"

namespace vorblin {
namespace {

std::string Shortest(float v) {
  char text[kShortestFloatRoom];
  return std::string(text, WriteShortest(text, v));
}

std::string ToChars(float v) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

float FromBits(std::uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The cases where layouts part: the fixed/scientific boundary (a tie goes
// to fixed), whole numbers written with their exact digits, the exponent's
// two digits, subnormals, the extremes and the signs.
TEST(ShortestFloatTest, HardCasesReadAsToCharsWritesThem) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {256.0f, "256"},
      {0.1f, "0.1"},
      {0.001f, "0.001"},         // fixed and scientific both 5 long: fixed
      {0.0015f, "0.0015"},
      {0.0001f, "1e-04"},        // shorter than 0.0001
      {1e-05f, "1e-05"},
      {2.5e-05f, "2.5e-05"},
      {0.00125f, "0.00125"},
      {10000.0f, "10000"},       // a tie again: fixed
      {100000.0f, "1e+05"},
      {120000.0f, "120000"},
      {1e+07f, "1e+07"},
      {1234567.0f, "1234567"},
      {16777216.0f, "16777216"},
      {16777217.0f, "16777216"}, // the float nearest
      {123456790.0f, "123456792"},  // exact digits, not the shortest ones padded
      {1e+10f, "1e+10"},
      {1.2e13f, "1.2e+13"},
      {98765432100.0f, "98765430784"},  // fixed is shorter than 9.8765431e+10
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::lowest(), "-3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {-std::numeric_limits<float>::min(), "-1.1754944e-38"},
      {FromBits(0x007fffff), "1.1754942e-38"},  // the largest subnormal
      {-FromBits(0x007fffff), "-1.1754942e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {FromBits(0x00000009), "1.3e-44"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shortest(c.value), c.text) << c.text;
    EXPECT_EQ(ToChars(c.value), c.text) << "the library's own text changed";
  }
  EXPECT_EQ(Shortest(std::numeric_limits<float>::quiet_NaN()), ToChars(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(Shortest(-std::numeric_limits<float>::quiet_NaN()), ToChars(-std::numeric_limits<float>::quiet_NaN()));
}

// Around every power of ten a float reaches, where the digit count and the
// layout change: the power itself, its neighbours, and numbers of one to
// nine digits at that scale.
TEST(ShortestFloatTest, AroundEveryPowerOfTen) {
  for (int e = -45; e <= 38; ++e) {
    const float p = std::strtof(("1e" + std::to_string(e)).c_str(), nullptr);
    for (float v : {p, std::nextafter(p, 0.0f), std::nextafter(p, std::numeric_limits<float>::infinity()), 1.5f * p, 9.999999f * p,
                    std::strtof(("123456789e" + std::to_string(e - 8)).c_str(), nullptr),
                    std::strtof(("12345e" + std::to_string(e - 4)).c_str(), nullptr)}) {
      ASSERT_EQ(Shortest(v), ToChars(v)) << "near 1e" << e;
      ASSERT_EQ(Shortest(-v), ToChars(-v)) << "near -1e" << e;
    }
  }
}

TEST(ShortestFloatTest, RandomBitPatterns) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 4'000'000; ++i) {
    const float v = FromBits(static_cast<std::uint32_t>(rng()));
    ASSERT_EQ(Shortest(v), ToChars(v)) << std::hexfloat << v;
  }
}

}  // namespace
}  // namespace vorblin
