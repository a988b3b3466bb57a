/*
 * Pins down the conversions between the text and scroll bar entries and the numbers behind them:
 * whole numbers, sampling rates, timer intervals, sensitivities and their captions. Most tests
 * walk a table of inputs with exact results, and errorOf turns a thrown Error into its message so
 * that failures compare like values. The functions build on each other: a rate parsed from text
 * can go on to TimerInterval, and a caption shows the sensitivity of a position.
 */
#include "commands/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "analysis/extended.h"
#include "support/offered_rates.h"

namespace vorblin {
namespace {

// The marker returned when nothing is thrown matches no expected message, so a missing error fails
// the comparison. Exceptions of other types pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(StrToInt, AcceptsExactlyTheWholeNumberForms) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;  // nullopt: not a whole number
  };
  // Leading spaces are allowed, but not tabs or trailing spaces. The sign comes before the hex
  // prefix, and the range is judged with the sign applied: $80000000 is 2147483648 and too large,
  // while -$80000000 just fits. $FFFFFFFF is refused rather than read as -1.
  const Case cases[] = {
      {"44100", 44100},
      {"0", 0},
      {"007", 7},
      {"+12", 12},
      {"-12", -12},
      {"  12", 12},
      {" -12", -12},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$10", 16},
      {"x10", 16},
      {"X10", 16},
      {"0x10", 16},
      {"0X10", 16},
      {"$aBcD", 0xABCD},
      {"-0x10", -16},
      {"+$ff", 255},
      {" $7FFFFFFF", 0x7FFFFFFF},
      {"$80000000", std::nullopt},
      {"-$80000000", INT32_MIN},
      {"-$80000001", std::nullopt},
      {"$FFFFFFFF", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"12 ", std::nullopt},
      {"\t12", std::nullopt},
      {"- 12", std::nullopt},
      {"+-12", std::nullopt},
      {"1 2", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"00x10", std::nullopt},
      {"0x-10", std::nullopt},
      {"$G", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits 1 2
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    if (c.value) {
      EXPECT_EQ(StrToInt(text), *c.value) << "'" << c.text << "'";
    } else {
      // The message quotes the text as entered, spaces included.
      EXPECT_EQ(errorOf([&] { StrToInt(text); }), std::string("'") + c.text + "' is not a valid integer value")
          << "'" << c.text << "'";
    }
  }
}

TEST(RateFromText, NegativeNumbersWrapToUnsigned) {
  EXPECT_EQ(RateFromText("8000"), 8000u);
  EXPECT_EQ(RateFromText("-1"), 4294967295u);
  // Adding 2^32 to the negative value gives 4294923196.
  EXPECT_EQ(RateFromText("-44100"), 4294967296u - 44100u);
  EXPECT_EQ(RateFromText("-2147483648"), 2147483648u);
  EXPECT_EQ(errorOf([] { RateFromText("abc"); }), "'abc' is not a valid integer value");
}

// The interval is 1024 * 1000 / rate in milliseconds: 44100 gives 23.2, so 23, and a rate of
// 409600 gives exactly 2.5, so 2.
TEST(TimerInterval, TimeOf1024SamplesRoundedTiesToEven) {
  // the rates the box offers
  for (const auto& r : test_support::offeredRates()) EXPECT_EQ(TimerInterval(r.rate), r.timerInterval) << r.rate;
  // exact halves round to even; around the last positive interval
  for (const auto& c : test_support::intervalEdgeCases()) EXPECT_EQ(TimerInterval(c.rate), c.interval) << c.rate;
  // the extremes
  EXPECT_EQ(TimerInterval(4294967295u), 0u);
  EXPECT_EQ(TimerInterval(1), 1024000u);
  EXPECT_EQ(errorOf([] { TimerInterval(0); }), "Floating point division by zero");
  // A negative entry becomes a huge rate and no ticks.
  EXPECT_EQ(TimerInterval(RateFromText("-5")), 0u);
}

TEST(SensitivityFromPosition, IsTheSingleNearestToPositionOverTen) {
  for (int position = 1; position <= 200; ++position) {
    const float s = SensitivityFromPosition(position);
    // float * 10 is exact in extended precision, so the distances are exact.
    const auto distance = [&](float f) { return std::fabs(static_cast<long double>(f) * 10.0L - position); };
    // Both neighbouring floats must be strictly farther away, which leaves s as the only nearest
    // one. The 0 and 100 only give nextafter its direction; they lie outside the range 0.1 to 20.
    EXPECT_LT(distance(s), distance(std::nextafter(s, 0.0f))) << position;
    EXPECT_LT(distance(s), distance(std::nextafter(s, 100.0f))) << position;
  }
  EXPECT_EQ(SensitivityFromPosition(5), 0.5f);
  EXPECT_EQ(SensitivityFromPosition(200), 20.0f);
}

TEST(FormatFloat0_0, OneDecimalInTheLocalesSeparatorWithoutGrouping) {
  const QLocale czech(QLocale::Czech);
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  const QLocale german(QLocale::German);  // groups with "." and separates with ","
  struct Case {
    float value;
    const char* withComma;
  };
  // 0.25 and 0.75 are exact in binary and so true ties, which go to the even digit: 0,2 and 0,8. A
  // negative value that rounds to zero loses its sign, and 3e38 is written out in full, without an
  // exponent.
  const Case cases[] = {
      {0.1f, "0,1"},  {20.0f, "20,0"},       {0.5f, "0,5"},
      {0.3f, "0,3"},  {12345.6f, "12345,6"}, {0.04f, "0,0"},
      {0.06f, "0,1"}, {9.96f, "10,0"},       {0.25f, "0,2"},
      {0.75f, "0,8"}, {-1.5f, "-1,5"},       {-0.04f, "0,0"},
      {0.0f, "0,0"},  {-0.0f, "0,0"},        {3e38f, "300000000549775575777803994281145270272,0"},
  };
  for (const Case& c : cases) {
    const QString comma = QString::fromUtf8(c.withComma);
    EXPECT_EQ(FormatFloat0_0(c.value, czech), comma) << c.value;
    EXPECT_EQ(FormatFloat0_0(c.value, german), comma) << c.value;
    EXPECT_EQ(FormatFloat0_0(c.value, english), QString(comma).replace(u',', u'.')) << c.value;
  }
  // NaN and infinity have no decimal form and raise an error instead of giving text.
  EXPECT_EQ(errorOf([&] { FormatFloat0_0(NAN, czech); }), kInvalidOperation);
  EXPECT_EQ(errorOf([&] { FormatFloat0_0(-INFINITY, czech); }), kInvalidOperation);
}

TEST(SensitivityCaption, ScrollBarEndsAndStart) {
  const QLocale czech(QLocale::Czech);
  const QLocale c(QLocale::C);
  struct Case {
    int position;
    const char* comma;
    const char* point;
  };
  // 19.9 has no exact float; the nearest is about 19.8999996, so the caption depends on rounding
  // to one decimal, not on cutting digits off.
  const Case cases[] = {{1, "0,1", "0.1"}, {5, "0,5", "0.5"}, {200, "20,0", "20.0"}, {199, "19,9", "19.9"}};
  for (const Case& k : cases) {
    EXPECT_EQ(SensitivityCaption(k.position, czech), QString::fromUtf8(k.comma));
    EXPECT_EQ(SensitivityCaption(k.position, c), QString::fromUtf8(k.point));
  }
}

}  // namespace
}  // namespace vorblin
