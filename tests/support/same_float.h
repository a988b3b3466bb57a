#pragma once
// Comparing floats to the last bit in tests, sign of zero included.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorblin::test_support {

inline std::uint32_t bitsOf(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline ::testing::AssertionResult SameFloat(float got, float want) {
  if (bitsOf(got) == bitsOf(want)) return ::testing::AssertionSuccess();
  char text[96];
  std::snprintf(text, sizeof text, "got %a, want %a", static_cast<double>(got), static_cast<double>(want));
  return ::testing::AssertionFailure() << text;
}

}  // namespace vorblin::test_support
