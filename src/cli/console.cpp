#include "cli/console.h"

#include <unistd.h>

#include <chrono>

#include "base/log.h"
#include "base/write_all.h"

namespace zanto {
namespace {

// A log whose reader is stuck holds up a console line this long at most.
constexpr std::chrono::milliseconds logWait{2000};

}  // namespace

// A closed console has no one left to tell.
void printOut(std::string_view text) {
  (void)flushLog(logWait);
  (void)writeAll(STDOUT_FILENO, text);
}

void printErr(std::string_view text) {
  (void)flushLog(logWait);
  (void)writeAll(STDERR_FILENO, text);
}

}  // namespace zanto
