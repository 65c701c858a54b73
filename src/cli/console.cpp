#include "cli/console.h"

#include <unistd.h>

#include "base/write_all.h"

namespace zanto {

// A closed console has no one left to tell.
void printOut(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

void printErr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

}  // namespace zanto
