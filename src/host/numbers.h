// Lenient number readers for the host's text files: a field that is not a
// number reads as 0 and nothing reports an error, because a collector turns
// every unreadable fact into a neutral value.
#pragma once

#include <cstdint>
#include <string_view>

namespace zanto {

// An unsigned decimal made only of digits; 0 when it is not one, the largest
// 64-bit value when it overflows.
std::uint64_t parseCounter(std::string_view text);

// A decimal floating-point number (an optional sign, digits, a fraction, an
// exponent, or inf / nan); 0 when it is not one or lies beyond the range
// of a double.
double parseDecimal(std::string_view text);

// The double truncated toward zero into a signed 32-bit integer, held at the
// ends of the range when it lies outside; NaN gives 0.
std::int32_t truncateToInt32(double value);

// The one-decimal rounding of every percentage the agent reports: ten times
// the value plus 0.5, truncated to a 32-bit integer, divided by ten.
double roundToTenth(double value);

}  // namespace zanto
