/*
 * Tries runProgram and environmentWith on real programs, mostly short /bin/sh scripts passed
 * through one helper. The timing cases start sleeps of 30 seconds and demand a return within 10,
 * so a child that was waited for instead of killed shows up as a failed time check.
 */
#include "support/program_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <string>
#include <thread>

namespace zanto::testing {
namespace {

using namespace std::chrono_literals;

ProgramRun shell(const std::string& script, const RunOptions& options = {}) {
  return runProgram({"/bin/sh", "-c", script}, options);
}

TEST(RunProgram, KeepsStandardOutputAndErrorApartWithTheExitStatus) {
  const auto run = shell("printf 'out\\n'; printf 'err' >&2; printf 'more\\n'; exit 3");
  EXPECT_EQ(run.out, "out\nmore\n");
  EXPECT_EQ(run.err, "err");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.signal, 0);
  EXPECT_FALSE(run.timedOut);
}

TEST(RunProgram, PassesArgumentsUntouchedWithoutAShell) {
  // printf repeats its format for each argument, so four arguments give four bracket pairs, the
  // empty one included. A shell would have expanded $HOME and *.
  const auto run = runProgram({"printf", "[%s]", "a b", "$HOME", "*", ""});
  EXPECT_EQ(run.out, "[a b][$HOME][*][]");
  EXPECT_EQ(run.status, 0);
}

TEST(RunProgram, GivesStandardInputFromDevNull) {
  const auto run = shell("cat; echo end");
  EXPECT_EQ(run.out, "end\n");
}

TEST(RunProgram, CapturesLargeOutputOnBothChannels) {
  // Both amounts exceed the usual 64 KiB of a Linux pipe, so the script can finish only if both
  // pipes are emptied while it runs.
  const auto run = shell("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
  EXPECT_EQ(run.out.size(), 300000u);
  EXPECT_EQ(run.err.size(), 200000u);
  EXPECT_EQ(run.status, 0);
}

TEST(RunProgram, UsesTheGivenEnvironmentOnly) {
  RunOptions options;
  options.environment = std::vector<std::string>{"ONLY=this"};
  const auto run = runProgram({"/usr/bin/env"}, options);
  EXPECT_EQ(run.out, "ONLY=this\n");
}

TEST(RunProgram, EnvironmentWithReplacesAndAddsVariables) {
  RunOptions options;
  options.environment = environmentWith({"HOME=/nowhere", "ZANTO_TEST_EXTRA=1"});
  // The count of 1 shows that HOME was replaced, not added a second time.
  const auto run = shell("echo \"$HOME $ZANTO_TEST_EXTRA\"; env | grep -c '^HOME='", options);
  EXPECT_EQ(run.out, "/nowhere 1\n1\n");
}

TEST(RunProgram, KillsTheProgramAndItsChildrenAtTheDeadline) {
  RunOptions options;
  options.deadline = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // One sleep is in the background and one in front; both hold the pipes, and the kill comes
  // before "after" can be printed.
  const auto run = shell("echo before; sleep 30 & sleep 30; echo after", options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.out, "before\n");
}

TEST(RunProgram, ReturnsAndEndsALeftoverChildThatKeepsThePipesOpen) {
  RunOptions options;
  options.deadline = 20s;
  const auto started = std::chrono::steady_clock::now();
  // The shell exits at once and prints the pid of the sleep, which inherited its standard output
  // and keeps that pipe open.
  const auto run = shell("sleep 30 & echo $!", options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0);
  const pid_t leftover = std::stoi(run.out);
  bool gone = false;
  // Signal 0 only asks whether the pid exists. A killed process keeps its pid until its new parent
  // reaps it, so this allows about 2 seconds (200 times 10 ms).
  for (int i = 0; i < 200 && !gone; ++i, std::this_thread::sleep_for(10ms)) gone = ::kill(leftover, 0) != 0;
  EXPECT_TRUE(gone) << "the leftover child still runs";
}

TEST(RunProgram, ReportsASignal) {
  const auto run = shell("kill -TERM $$");
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.signal, SIGTERM);
}

TEST(RunProgram, AProgramThatCannotStartGivesStatus127) {
  // Three ways to fail: a path that is not there, a name not found on PATH, and an empty argument
  // vector.
  EXPECT_EQ(runProgram({"/nonexistent/zanto-program"}).status, 127);
  EXPECT_EQ(runProgram({"zanto-no-such-program-on-path"}).status, 127);
  EXPECT_EQ(runProgram({}).status, 127);
}

}  // namespace
}  // namespace zanto::testing
