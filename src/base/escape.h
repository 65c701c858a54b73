// Text made fit to stand where it could otherwise do harm, in one walk for
// every use: the same steps through the text (firstCharacter, one character
// or one stray byte at a time), the same backslash escapes, the same
// lower-case hex. What each use escapes is its own (Escaping).
//
// Escaping::line is for text from outside the agent (a server's reply, a
// tool's or a library's message, a command's kind) in a line of the log or of
// the console: it can neither end the line, nor pass for another line, nor
// send control codes to a terminal, and it reads back unambiguously.
// - \n, \r and \t are written as those two characters, the other C0
//   controls and DEL as \xHH, C1 controls, U+2028, U+2029 and the
//   direction controls (U+202A to U+202E, U+2066 to U+2069) as \uHHHH, and
//   a backslash as \\, so that an escape always stands for one character;
// - each byte that is not part of valid UTF-8 becomes U+FFFD, as the JSON
//   reader makes it;
// - everything else is kept as it is.
//
// Escaping::json is for the inside of a JSON string, safe to embed in HTML
// and JavaScript: " and \ as \" and \\, \n \r \t \b \f as those two
// characters, the other C0 controls, <, >, &, U+2028 and U+2029 as \uHHHH,
// each byte that is not part of valid UTF-8 as \ufffd; everything else, DEL,
// the C1 controls and the direction controls among it, is kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zanto {

enum class Escaping { line, json };

// Appends `text` in the escaped form to `out`, character by character, as
// long as the escaped form stays within `limit` bytes; never half an escape
// or half a character. Returns how many bytes of `text` are in.
std::size_t appendEscaped(std::string& out, std::string_view text, Escaping escaping,
                          std::size_t limit = std::string_view::npos);

// The whole text in the line form: one line's worth, without a line feed.
std::string escaped(std::string_view text);

// Each line of `text` in the line form and the line feeds between them kept:
// for the words of a tool of this machine, which may take several lines of
// their own but still send no control code to a terminal.
std::string escapedLines(std::string_view text);

}  // namespace zanto
