// Runs a program the way a test needs to see it: argument vector, no shell,
// standard input from /dev/null, standard output and standard error captured
// apart, and a deadline after which the program and everything it started
// are killed. Used to drive the built agent and the sandbox script.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zanto::testing {

struct RunOptions {
  // The whole environment of the program, as "NAME=VALUE" texts; the test's own when empty.
  std::optional<std::vector<std::string>> environment;
  // Past this the program's process group is killed with SIGKILL.
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
};

struct ProgramRun {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int status = -1;        // the exit status, or -1 when the program did not exit by itself
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed at the deadline
};

// Runs argv[0] (looked up on the test's own PATH when it has no "/") with the arguments argv[1...].
// A program that cannot be started gives status 127 and the reason in `err`. Once the program
// has ended, what it left running that still holds its output open is killed with its group.
ProgramRun runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// The test's own environment with `overrides` ("NAME=VALUE") replacing or adding variables.
std::vector<std::string> environmentWith(std::initializer_list<std::string> overrides);

}  // namespace zanto::testing
