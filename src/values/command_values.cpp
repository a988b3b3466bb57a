/*
 * Turns command-line texts into checked values. Each parser returns nothing unless the whole text
 * is one number within its limits, so trailing characters are refused instead of ignored.
 * std::from_chars does the conversion: it ignores the locale and takes neither leading spaces nor
 * a plus sign. Since it reads "inf" and "nan" as doubles, the floating-point parsers also test for
 * finite values.
 */
#include "values/command_values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

namespace vorblin {

namespace {

// A decimal number written with digits and at most one point (no sign, no
// exponent, no spaces).
std::optional<double> plainDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int points = 0;
  for (char c : text) {
    if (c == '.') ++points;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (points > 1 || text == ".") return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> ParseRate(const std::string& text) {
  std::uint32_t rate = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || rate < kLowestRate ||
      rate > kHighestRate)
    return std::nullopt;
  return rate;
}

std::optional<float> ParseSensitivity(const std::string& text) {
  // Checked as the decimal the user wrote, then made the nearest float.
  double s = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, s);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(s) || s < kLeastSensitivity ||
      s > kMostSensitivity)
    return std::nullopt;
  return static_cast<float>(s);
}

// Splits the text after its leading digits and points, then scales the number to milliseconds:
// "1.5s" gives 1.5 and "s", so 1.5 * 1000 = 1500. Units must match exactly, so "10 min" fails
// because its unit is " min".
std::optional<std::int64_t> ParseDuration(const std::string& text, std::int64_t maxMs) {
  static const std::pair<const char*, double> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"sec", 1000}, {"min", 60000}, {"h", 3600000}};
  std::size_t digits = 0;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
    ++digits;
  const auto number = plainDecimal(text.substr(0, digits));
  if (!number) return std::nullopt;
  const std::string unit = text.substr(digits);
  double factor = 0;
  if (unit.empty()) factor = 1000;
  for (const auto& [name, f] : kUnits)
    if (unit == name) factor = f;
  // No unit has the factor 0, so 0 marks an unknown one.
  if (factor == 0) return std::nullopt;
  const double ms = *number * factor;
  // The limits apply before rounding: "0.6ms" is refused although it would round to 1.
  if (!(ms >= 1) || ms > static_cast<double>(maxMs)) return std::nullopt;
  return static_cast<std::int64_t>(std::nearbyint(ms));
}

std::optional<double> ParseSeconds(const std::string& text, double maxSeconds) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v) || !(v > 0) || v > maxSeconds)
    return std::nullopt;
  return v;
}

}  // namespace vorblin
