#include "base/escape.h"

#include <array>

#include "base/text.h"
#include "base/utf8.h"

namespace zanto {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Room for the longest escape, "\uHHHH".
using Piece = std::array<char, 6>;

std::string_view hexEscape(Piece& piece, char marker, unsigned value, std::size_t digits) {
  piece[0] = '\\';
  piece[1] = marker;
  for (std::size_t i = 0; i < digits; ++i) piece[2 + i] = hexDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
  return {piece.data(), 2 + digits};
}

// How `character`, whose bytes are `bytes`, is shown: `bytes` themselves or
// an escape built in `piece`.
std::string_view shownAs(const Utf8Character& character, std::string_view bytes, Piece& piece) {
  if (!character.valid) return replacement;
  const char32_t c = character.codePoint;
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return hexEscape(piece, 'x', c, 2);
  // The C1 controls, U+0085 (next line) and U+009B (a terminal's one-byte
  // CSI) among them, and the line and paragraph separators.
  if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return hexEscape(piece, 'u', c, 4);
  return bytes;
}

}  // namespace

std::size_t appendEscaped(std::string& out, std::string_view text, std::size_t limit) {
  const std::size_t start = out.size();
  Piece piece{};
  std::size_t used = 0;
  while (used < text.size()) {
    const std::string_view rest = text.substr(used);
    const Utf8Character character = firstCharacter(rest);
    const std::string_view shown = shownAs(character, rest.substr(0, character.length), piece);
    if (out.size() - start + shown.size() > limit) break;
    out.append(shown);
    used += character.length;
  }
  return used;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  (void)appendEscaped(out, text);
  return out;
}

std::string escapedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    (void)appendEscaped(out, text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

void appendUnicodeEscape(std::string& out, char32_t codePoint) {
  Piece piece{};
  out.append(hexEscape(piece, 'u', codePoint, 4));
}

}  // namespace zanto
