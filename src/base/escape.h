// Text from outside the agent (a server's reply, a tool's or a library's
// message, a command's kind) made fit to stand in a line of the log or of
// the console: it can neither end the line, nor pass for another line, nor
// send control codes to a terminal, and it reads back unambiguously.
// - \n, \r and \t are written as those two characters, the other C0
//   controls and DEL as \xHH (lower-case hex), C1 controls and U+2028,
//   U+2029 as \uHHHH, and a backslash as \\, so that an escape always
//   stands for one character;
// - each byte that is not part of valid UTF-8 becomes U+FFFD, as the JSON
//   reader makes it;
// - everything else is kept as it is.
// The JSON writer walks texts in the same steps (firstCharacter) and writes
// the \uHHHH form through appendUnicodeEscape, with the escapes JSON asks for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zanto {

// Appends `text` in the escaped form to `out`, character by character, as
// long as the escaped form stays within `limit` bytes; never half an escape
// or half a character. Returns how many bytes of `text` are in.
std::size_t appendEscaped(std::string& out, std::string_view text,
                          std::size_t limit = std::string_view::npos);

// The whole text in the escaped form: one line's worth, without a line feed.
std::string escaped(std::string_view text);

// Each line of `text` escaped and the line feeds between them kept: for the
// words of a tool of this machine, which may take several lines of their
// own but still send no control code to a terminal.
std::string escapedLines(std::string_view text);

// "\u" and the code point (at most U+FFFF) as four lower-case hex digits.
void appendUnicodeEscape(std::string& out, char32_t codePoint);

}  // namespace zanto
