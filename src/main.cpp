// Start-up: the logger, the signals children need, and the hand-over to the command table.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/command_line.h"

int main(int argc, char** argv) {
  // The log's local time needs the zone read before the first line, not lazily in some thread.
  ::tzset();
  // Children must stay ours to reap: a SIGCHLD ignored by whoever started us
  // would lose every exit status of the programs the agent runs.
  (void)::signal(SIGCHLD, SIG_DFL);
  zanto::setLogDescriptor(STDERR_FILENO);
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  return zanto::runCommandLine(arguments);
}
