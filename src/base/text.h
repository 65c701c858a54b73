// Small text helpers shared by every layer. White space is meant in the
// Unicode sense throughout: the ASCII blanks \t \n \v \f \r and space, plus
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 when they are encoded as valid UTF-8. Other bytes, invalid UTF-8
// included, are never white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zanto {

// The text without the white space at both ends.
std::string_view trimSpace(std::string_view text);

// The pieces left when a line is split around runs of white space; no empty
// pieces, so a line of only white space has none.
std::vector<std::string_view> fields(std::string_view line);

// The text split at each line feed: "a\nb\n" gives "a", "b" and "", and the
// empty text gives one empty line. Carriage returns are kept.
std::vector<std::string_view> splitLines(std::string_view text);

// Lower-case hexadecimal digits, for every escape the agent writes.
inline constexpr std::string_view hexDigits = "0123456789abcdef";

// The text with the ASCII letters A to Z in lower case and every other byte as
// it was: for names compared without regard to case (hosts, schemes). No
// locale is asked, so a name compares the same on every machine.
std::string asciiLower(std::string_view text);

// Whether the texts are the same but for the case of ASCII letters (header
// names, a record's keys).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The views of `pieces` joined with `separator` between them.
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);

}  // namespace zanto
