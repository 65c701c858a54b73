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

std::string_view unicodeEscape(Piece& piece, char32_t c) { return hexEscape(piece, 'u', c, 4); }

// The escape JSON asks for, or for safe embedding chooses, for an ASCII
// character; empty when it stands as it is.
std::string_view jsonAscii(char32_t c, Piece& piece) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    // They could open or close a tag or an entity in an HTML page.
    case '<':
    case '>':
    case '&':
      return unicodeEscape(piece, c);
    default:
      return c < 0x20 ? unicodeEscape(piece, c) : std::string_view();
  }
}

// The escape of a line for an ASCII character, or empty.
std::string_view lineAscii(char32_t c, Piece& piece) {
  return c < 0x20 || c == 0x7F ? hexEscape(piece, 'x', c, 2) : std::string_view();
}

// How `character`, whose bytes are `bytes`, is shown: `bytes` themselves or
// an escape built in `piece`.
std::string_view shownAs(const Utf8Character& character, std::string_view bytes, Escaping escaping,
                         Piece& piece) {
  const bool json = escaping == Escaping::json;
  if (!character.valid) return json ? "\\ufffd" : replacement;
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
    // They end a line in JavaScript and in some editors and terminals.
    case 0x2028:
    case 0x2029:
      return unicodeEscape(piece, c);
    default:
      break;
  }
  if (c < 0x80) {
    const std::string_view escape = json ? jsonAscii(c, piece) : lineAscii(c, piece);
    return escape.empty() ? bytes : escape;
  }
  // A JSON reader takes the rest as it is; a screen would obey some of it.
  if (json) return bytes;
  // The C1 controls, U+0085 (next line) and U+009B (a terminal's one-byte
  // CSI) among them.
  if (c <= 0x9F) return unicodeEscape(piece, c);
  // The direction embeddings, overrides and isolates: invisible, they
  // reorder what follows them on a screen, so a line would read other than
  // it is.
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return unicodeEscape(piece, c);
  return bytes;
}

}  // namespace

std::size_t appendEscaped(std::string& out, std::string_view text, Escaping escaping, std::size_t limit) {
  const std::size_t start = out.size();
  Piece piece{};
  std::size_t used = 0;
  while (used < text.size()) {
    const std::string_view rest = text.substr(used);
    const Utf8Character character = firstCharacter(rest);
    const std::string_view shown = shownAs(character, rest.substr(0, character.length), escaping, piece);
    if (out.size() - start + shown.size() > limit) break;
    out.append(shown);
    used += character.length;
  }
  return used;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  (void)appendEscaped(out, text, Escaping::line);
  return out;
}

std::string escapedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    (void)appendEscaped(out, text.substr(start, end == std::string_view::npos ? end : end - start),
                        Escaping::line);
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace zanto
