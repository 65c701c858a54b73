// Start-up: the standard descriptors, the logger, the signals of the agent and of its children,
// and the hand-over to the commands.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/command_line.h"

namespace {

// Started with 0, 1 or 2 closed, the first files the agent opens would take
// those numbers, and the log (or the console) would write into the
// transport's sockets. /dev/null takes each one that is closed, in order:
// an open gives the lowest free number. Where /dev/null cannot be opened
// there is nothing better to put there.
void fillStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) < 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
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
