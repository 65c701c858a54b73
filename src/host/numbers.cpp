#include "host/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zanto {

std::uint64_t parseCounter(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (stop != end) return 0;  // empty, a sign, or anything after the digits
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return error == std::errc{} ? value : 0;
}

double parseDecimal(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (stop != end) return 0;
  return error == std::errc{} ? value : 0;
}

std::int32_t truncateToInt32(double value) {
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(value)) return 0;
  if (value <= low) return std::numeric_limits<std::int32_t>::min();
  if (value >= high) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

double roundToTenth(double value) { return static_cast<double>(truncateToInt32(value * 10 + 0.5)) / 10; }

}  // namespace zanto
