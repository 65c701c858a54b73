// The administrator's console: texts written whole to standard output or
// standard error, each with write(2) straight away, so nothing waits in a
// buffer when a command ends the process and nothing interleaves with the
// log, which shares standard error.
#pragma once

#include <string_view>

namespace zanto {

void printOut(std::string_view text);
void printErr(std::string_view text);

}  // namespace zanto
