// The administrator's console: texts written whole to standard output or
// standard error, each with write(2) straight away, so nothing waits in a
// buffer when a command ends the process. The log shares standard error and
// writes from a thread of its own: what it holds is written first, so that
// the console's lines and the log's come in the order they were made.
//
// The texts are the agent's own. Text from outside it in a console line (a
// server's reply, a library's or a tool's message) is escaped by the caller
// with base/escape.h, so that it can neither forge a line nor send control
// codes to the terminal.
#pragma once

#include <string_view>

namespace zanto {

void printOut(std::string_view text);
void printErr(std::string_view text);

// Whether a write to standard output has failed in this process (a full
// disk, a closed pipe): the administrator then did not get every word, and
// the command line ends with status 1 whatever the command gave.
bool standardOutputFailed();

}  // namespace zanto
