#include "host/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zanto {
namespace {

constexpr auto maxCounter = std::numeric_limits<std::uint64_t>::max();

TEST(ParseCounter, TakesOnlyPlainDigits) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", 0},
      {"12345", 12345},
      {"007", 7},
      {"18446744073709551615", maxCounter},
      {"18446744073709551616", maxCounter},  // overflow holds at the top
      {"99999999999999999999999", maxCounter},
      {"", 0},
      {"-1", 0},
      {"+1", 0},
      {"12a", 0},
      {"1.5", 0},
      {"0x10", 0},
      {" 1", 0},
      {"99999999999999999999x", 0},  // not a number, however long
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseCounter(text), expected) << text;
}

TEST(ParseDecimal, ReadsDecimalsAndGivesZeroOtherwise) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"987.65", 987.65}, {"0", 0},     {"+3.5", 3.5}, {"-2", -2}, {"1e3", 1000}, {"", 0},
      {"abc", 0},         {"1.2.3", 0}, {"+-1", 0},    {"12 ", 0}, {"1e400", 0},  // beyond a double
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseDecimal(text), expected) << text;
}

TEST(TruncateToInt32, TruncatesTowardZeroAndHoldsAtTheEnds) {
  EXPECT_EQ(truncateToInt32(987.99), 987);
  EXPECT_EQ(truncateToInt32(-1.9), -1);
  EXPECT_EQ(truncateToInt32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(truncateToInt32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(truncateToInt32(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(truncateToInt32(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(RoundToTenth, AddsHalfAndTruncates) {
  const std::vector<std::pair<double, double>> cases = {
      {73.68421052631578, 73.7},
      {99.96, 100},
      {0.04, 0},
      {0.05, 0.1},
      {20, 20},
      {75, 75},
      {0, 0},
      {-5.36, -5.3},  // truncation toward zero after adding the half
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(roundToTenth(value), expected) << value;
}

}  // namespace
}  // namespace zanto
