// Start-up: the logger, the signals of the agent and of its children, and the hand-over to the commands.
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
  // A log reader that goes away (a pipe into `head`, a crashed journal
  // forwarder) must cost the log lines, not the agent: the write then fails
  // with EPIPE instead of ending the process. The programs the agent starts
  // get every signal back at its default action (exec/process_runner.cpp).
  (void)::signal(SIGPIPE, SIG_IGN);
  zanto::setLogDescriptor(STDERR_FILENO);
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  return zanto::runCommandLine(arguments);
}
