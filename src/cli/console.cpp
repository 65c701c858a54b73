#include "cli/console.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/log.h"
#include "base/write_all.h"

namespace zanto {
namespace {

// A log whose reader is stuck holds up a console line this long at most.
constexpr std::chrono::milliseconds logWait{2000};

std::atomic<bool> outputFailed{false};

}  // namespace

// A console that cannot be written has no one left to tell why: standard
// output's failure is told by the exit status alone, standard error's not
// at all (the flag parser's words keep their statuses).
void printOut(std::string_view text) {
  (void)flushLog(logWait);
  if (!writeAll(STDOUT_FILENO, text)) outputFailed.store(true);
}

void printErr(std::string_view text) {
  (void)flushLog(logWait);
  (void)writeAll(STDERR_FILENO, text);
}

bool standardOutputFailed() { return outputFailed.load(); }

}  // namespace zanto
