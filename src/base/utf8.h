// UTF-8 validity, byte by byte: what the JSON writer and reader need to
// replace stray bytes with U+FFFD one byte at a time, and the one walk over a
// text's characters that every escaper of the agent takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace zanto {

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), or 0
// when its first byte does not begin one: a stray continuation byte, an
// overlong form, a surrogate, a code point beyond U+10FFFF or a sequence cut
// short. The empty text gives 0.
std::size_t validUtf8Length(std::string_view text);

// One step of a walk over a text: the bytes of the character at its start
// (at least one), and its code point when they are valid UTF-8. A byte that
// begins no valid sequence is a step of its own, without a code point.
struct Utf8Character {
  std::size_t length;
  bool valid;
  char32_t codePoint;
};

// The character at the start of `text`, which is not empty. The ASCII
// bytes, most of every text, take no call.
Utf8Character firstMultiByteCharacter(std::string_view text);
inline Utf8Character firstCharacter(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  return first < 0x80 ? Utf8Character{1, true, first} : firstMultiByteCharacter(text);
}

// Whether the whole text is valid UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace zanto
