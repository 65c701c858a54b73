// Every command word of the built agent with its standard output on
// /dev/full, which takes no byte: whatever the command did, the
// administrator was not shown it, and the exit status is what says so. The
// commands that write the fixed places run as root in a sandbox, against the
// in-process peer and a fake systemctl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/sandboxed_agent.h"
#include "support/fake_tools.h"
#include "support/http_peer.h"
#include "support/program_run.h"
#include "support/sandbox.h"

namespace zanto::testing {
namespace {

struct Case {
  const char* what;
  std::vector<std::string> arguments;  // after the program; "{url}" stands for the peer's URL
  int status;
};

// Runs each case with standard output on /dev/full, in a fresh sandbox of its own when
// `sandboxed`, and checks its status.
void expectStatuses(const std::vector<Case>& cases, bool sandboxed) {
  FakeTools tools(FakeTools::RealPrograms::hidden);
  tools.addTool("systemctl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPeer peer = answering();
    // The fake systemctl is all the agent finds on its PATH.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "exec \"$@\" >/dev/full",
                                     "sh",
                                     "/usr/bin/env",
                                     "PATH=" + tools.toolDirectory().string(),
                                     ZANTO_AGENT_BINARY};
    for (const auto& argument : c.arguments) argv.push_back(replaced(argument, "{url}", peer.url("")));
    const RunOptions options{.environment = agentEnvironment()};
    ProgramRun run;
    if (sandboxed) {
      Sandbox box;
      box.seedDirectory("/etc/systemd/system", 0755);
      run = box.run(argv, options);
    } else {
      run = runProgram(argv, options);
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, c.status) << run.err;
  }
}

TEST(StandardOutput, ACommandThatCannotWriteItEndsWithStatusOne) {
  expectStatuses(
      {
          {"version", {"version"}, 1},
          {"inventory", {"inventory"}, 1},
          // The flag parser writes to standard error alone, and keeps its statuses.
          {"the help of enroll", {"enroll", "-h"}, 0},
          {"an option error of install", {"install", "--colour", "x"}, 2},
      },
      false);
}

// Their work may well be done: the status says that no one was told.
TEST(StandardOutput, ACommandOfTheFixedPlacesThatCannotWriteItEndsWithStatusOne) {
  if (!Sandbox::usable()) GTEST_SKIP() << "the sandbox needs root";
  expectStatuses(
      {
          {"enroll", {"enroll", "--server", "{url}", "--token", "T"}, 1},
          {"install", {"install", "--server", "{url}", "--token", "T"}, 1},
          {"uninstall", {"uninstall"}, 1},
      },
      true);
}

}  // namespace
}  // namespace zanto::testing
