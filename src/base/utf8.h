// UTF-8 validity, byte by byte: what the JSON writer and reader need to
// replace stray bytes with U+FFFD one byte at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace zanto {

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), or 0
// when its first byte does not begin one: a stray continuation byte, an
// overlong form, a surrogate, a code point beyond U+10FFFF or a sequence cut
// short. The empty text gives 0.
std::size_t validUtf8Length(std::string_view text);

// Whether the whole text is valid UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace zanto
