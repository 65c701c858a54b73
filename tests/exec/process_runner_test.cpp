#include "exec/process_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exec/descriptor_limit.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"
#include "support/read_back.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string marker = "\xE2\x80\xA6(output troncato)\xE2\x80\xA6\n";
const std::string timeoutSuffix = "\nTimeout: comando interrotto";
constexpr auto generousBound = 10s;  // far above any pause in these tests; catches only a hang

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The process whose number a fake program wrote to `path`, killed.
void killRecorded(const std::filesystem::path& path) {
  const std::string pid = testing::readText(path);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

class RunCmd : public ::testing::Test {
 protected:
  testing::FakeTools tools_;
};

TEST_F(RunCmd, FoldsTheWayTheProgramEndedIntoTheOutcome) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> arguments;
    std::string output;
    std::int32_t exitCode;
  };
  const std::vector<Case> cases = {
      {"succeeds", "printf x", {}, "x", 0},
      {"silent", "true", {}, "", 0},
      {"fails", "printf 'went wrong\\n'; exit 1", {}, "went wrong\n", 1},
      {"three", "printf x; exit 3", {}, "x", 3},
      {"most", "printf x; exit 255", {}, "x", 255},
      {"terminated", "printf before; kill -TERM $$; sleep 5", {}, "before", -1},
      {"killed", "printf before; kill -KILL $$", {}, "before", -1},
      {"interleaved", "printf a; sleep 0.1; printf b >&2; sleep 0.1; printf c", {}, "abc", 0},
      {"arguments",
       "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
       {"a b", "", "*", "$HOME", "x\ty\nz", "'\"\\"},
       "[a b][][*][$HOME][x\ty\nz]['\"\\]",
       0},
      // A C string ends at its first NUL: the argument cannot reach the program whole.
      {"nul-argument",
       "printf ran",
       {"a", std::string("b\0c", 3)},
       "\nexec: \"nul-argument\": Invalid argument",
       1},
      {"argument-zero", "printf '%s' \"${0##*/}\"", {}, "argument-zero", 0},
      {"input", "cat; readlink /proc/self/fd/0", {}, "/dev/null\n", 0},
      {"one-pipe",
       "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && printf same",
       {},
       "same",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.script(c.name, c.body);
    const auto outcome = runCmd(generousBound, c.name, c.arguments);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
  }
}

TEST_F(RunCmd, KeepsTheLastBytesOfALongOutputBehindAMarker) {
  struct Case {
    std::size_t size;
    bool outlivesLimit;
    std::size_t expectedSize;
    std::int32_t exitCode;
  };
  const std::vector<Case> cases = {
      {60000, false, 60000, 0},  {60001, false, 60024, 0},   {70000, false, 60024, 0},
      {70000, true, 60052, 124}, {5 << 20, false, 60024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.outlivesLimit ? " then sleeps" : ""));
    const std::string written = pattern(c.size);
    const auto data = tools_.file("data", written);
    tools_.script("long", "cat '" + data.string() + "'" + (c.outlivesLimit ? "; exec sleep 5" : ""));
    const auto outcome = runCmd(c.outlivesLimit ? 1s : generousBound, "long", {});
    std::string expected = c.size <= 60000 ? written : marker + written.substr(c.size - 60000);
    if (c.outlivesLimit) expected += timeoutSuffix;
    EXPECT_EQ(outcome.output.size(), c.expectedSize);
    EXPECT_TRUE(outcome.output == expected);  // 60000 bytes: a diff would drown the report
    EXPECT_EQ(outcome.exitCode, c.exitCode);
  }
}

TEST_F(RunCmd, CutsThroughACharacterWithoutRepairingIt) {
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += "\xE2\x82\xAC";
  tools_.script("euros", "cat '" + tools_.file("data", euros).string() + "'; printf ab");
  const auto outcome = runCmd(generousBound, "euros", {});
  EXPECT_TRUE(outcome.output == marker + euros.substr(2) + "ab");
  EXPECT_EQ(outcome.output.substr(marker.size(), 4), "\xAC\xE2\x82\xAC");
}

TEST_F(RunCmd, KillsTheProgramAloneAtTheLimit) {
  const auto pidFile = tools_.toolDirectory() / "background.pid";
  tools_.script(
      "slow", "sleep 30 >/dev/null 2>&1 & echo $! >'" + pidFile.string() + "'; printf partial; exec sleep 5");
  const auto start = Clock::now();
  const auto outcome = runCmd(1s, "slow", {});
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(outcome.output, "partial" + timeoutSuffix);
  EXPECT_EQ(outcome.exitCode, 124);
  EXPECT_LT(elapsed, generousBound);
  const int background = std::stoi(testing::readText(pidFile));
  EXPECT_EQ(::kill(background, 0), 0) << "what the program started is left alone";
  ::kill(background, SIGKILL);
}

TEST_F(RunCmd, SleepPastTheLimitTimesOut) {
  const auto start = Clock::now();
  const auto outcome = runCmd(1s, "sleep", {"5"});
  EXPECT_LT(Clock::now() - start, generousBound);
  EXPECT_EQ(outcome.output, timeoutSuffix);
  EXPECT_EQ(outcome.exitCode, 124);
}

TEST_F(RunCmd, ALimitAlreadyPassedStartsNothing) {
  const auto touched = tools_.toolDirectory() / "touched";
  tools_.script("toucher", "touch '" + touched.string() + "'");
  const auto outcome = runCmd(0ms, "toucher", {});
  EXPECT_EQ(outcome.output, timeoutSuffix);
  EXPECT_EQ(outcome.exitCode, 124);
  EXPECT_FALSE(std::filesystem::exists(touched));
}

TEST_F(RunCmd, ReportsAProgramThatCannotRun) {
  std::filesystem::create_directories(tools_.toolDirectory() / "zanto-directory");
  tools_.file("zanto-plain", "#!/bin/sh\n", 0644);
  struct Case {
    std::string program;
    std::string output;
  };
  const std::string dir = tools_.toolDirectory().string();
  const std::vector<Case> cases = {
      {"zanto-no-such-program", "\nexec: \"zanto-no-such-program\": executable file not found in $PATH"},
      {"zanto-directory", "\nexec: \"zanto-directory\": executable file not found in $PATH"},
      {"zanto-plain", "\nexec: \"zanto-plain\": executable file not found in $PATH"},
      {dir + "/none", "\nexec: \"" + dir + "/none\": No such file or directory"},
      {dir + "/zanto-plain", "\nexec: \"" + dir + "/zanto-plain\": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto outcome = runCmd(generousBound, c.program, {});
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.exitCode, 1);
  }
}

TEST_F(RunCmd, ReportsAnExecutableFileTheKernelCannotRun) {
  tools_.file("garbage", "not a program\n", 0755);
  const auto outcome = runCmd(generousBound, "garbage", {});
  EXPECT_EQ(outcome.output, "\nexec: \"garbage\": Exec format error");
  EXPECT_EQ(outcome.exitCode, 1);
}

TEST_F(RunCmd, RunsANameWithASlashAsItsPath) {
  std::filesystem::create_directories(tools_.toolDirectory() / "elsewhere");
  const auto program = tools_.file("elsewhere/hidden", "#!/bin/sh\nprintf found\n", 0755);
  EXPECT_EQ(runCmd(generousBound, "hidden", {}).exitCode, 1);
  const auto outcome = runCmd(generousBound, program.string(), {});
  EXPECT_EQ(outcome.output, "found");
  EXPECT_EQ(outcome.exitCode, 0);
}

// A program that leaves a process behind holding the pipe still returns,
// with its own status, soon after it ends; what that process writes soon
// after is still read.
TEST_F(RunCmd, StopsWaitingForThePipeShortlyAfterTheProgramEnds) {
  const auto pidFile = tools_.toolDirectory() / "daemon.pid";
  tools_.script("starts-daemon", "sleep 60 & echo $! >'" + pidFile.string() + "'; printf parent; exit 7");
  tools_.script("late-words", "(sleep 0.3; printf late) & printf early");

  const auto start = Clock::now();
  const auto outcome = runCmd(60s, "starts-daemon", {});
  EXPECT_LT(Clock::now() - start, generousBound);
  killRecorded(pidFile);
  EXPECT_EQ(outcome.output, "parent");
  EXPECT_EQ(outcome.exitCode, 7);

  const auto late = runCmd(60s, "late-words", {});
  EXPECT_EQ(late.output, "earlylate");
  EXPECT_EQ(late.exitCode, 0);
}

TEST_F(RunCmd, TimesOutWhileAProcessItStartedHoldsThePipe) {
  const auto pidFile = tools_.toolDirectory() / "daemon.pid";
  tools_.script("stuck", "sleep 60 & echo $! >'" + pidFile.string() + "'; printf stuck; sleep 60");
  const auto start = Clock::now();
  const auto outcome = runCmd(1s, "stuck", {});
  EXPECT_LT(Clock::now() - start, generousBound);
  killRecorded(pidFile);
  EXPECT_EQ(outcome.output, "stuck" + timeoutSuffix);
  EXPECT_EQ(outcome.exitCode, 124);
}

// Whether a run timed out is whether the program outlived its limit, not
// whether the wait for a process it left holding the pipe did: a program
// that ends in time keeps its own status and text however long the pipe
// stays open after it.
TEST_F(RunCmd, ALeftoverHoldingThePipeDoesNotMakeAProgramInTimeTimeOut) {
  struct Case {
    std::string name;
    std::string body;
    std::string output;
    std::int32_t exitCode;
  };
  const std::vector<Case> cases = {
      {"succeeds", "printf done; exit 0", "done", 0},
      {"fails", "printf broken; exit 3", "broken", 3},
      {"signalled", "printf cut; kill -TERM $$", "cut", -1},
      {"overruns", "printf slow; exec sleep 30", "slow" + timeoutSuffix, 124},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pidFile = tools_.toolDirectory() / (c.name + ".pid");
    // The background sleep keeps the script's standard output open well past the limit.
    tools_.script(c.name, "sleep 30 & echo $! >'" + pidFile.string() + "'; " + c.body);
    const auto start = Clock::now();
    const auto outcome = runCmd(1s, c.name, {});
    EXPECT_LT(Clock::now() - start, generousBound);
    killRecorded(pidFile);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
  }
}

// The agent ignores SIGPIPE so that a lost log reader cannot end it; the
// programs it starts must still get every signal at its default action.
TEST_F(RunCmd, AChildStartsWithNoSignalIgnoredOrBlocked) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
  // exec: the shell's own mask while it forks a command is not what it was given.
  tools_.script("signals", "exec grep -E '^Sig(Ign|Blk):' /proc/self/status");
  const auto outcome = runCmd(generousBound, "signals", {});
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(outcome.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(outcome.exitCode, 0);
}

// `run` raises its own soft limit of descriptors to the hard one; the
// programs it starts keep the limit it was started with. In a child process
// of the test's, as the limit is the whole process's.
TEST_F(RunCmd, AChildGetsTheDescriptorLimitTheAgentStartedWith) {
  tools_.script("limits", "ulimit -Sn; ulimit -Hn");
  EXPECT_EXIT(
      {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 1100) std::_Exit(2);
        limit.rlim_cur = 1000;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
        const rlim_t raised = raiseDescriptorLimit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        if (raised != limit.rlim_max || now.rlim_cur != limit.rlim_max) std::_Exit(4);
        const auto outcome = runCmd(generousBound, "limits", {});
        std::_Exit(outcome.output == "1000\n" + std::to_string(limit.rlim_max) + "\n" ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RunCmd, ManyRunsAtOnceEachGetTheirOwnOutput) {
  tools_.script("echo-twice", "printf '%s-' \"$1\"; printf '%s' \"$1\" >&2; exit $(($2 % 256))");
  constexpr int runs = 200;
  std::vector<Outcome> outcomes(runs);
  std::vector<std::thread> threads;
  threads.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&outcomes, i] {
      outcomes[i] = runCmd(60s, "echo-twice", {"run" + std::to_string(i), std::to_string(i)});
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < runs; ++i) {
    const std::string name = "run" + std::to_string(i);
    EXPECT_EQ(outcomes[i].output, name + "-" + name);
    EXPECT_EQ(outcomes[i].exitCode, i % 256);
  }
}

// Descriptors of runs in other threads, and descriptors that the agent
// opened without close-on-exec, never reach a child.
TEST_F(RunCmd, AChildHasOnlyTheThreeStandardDescriptors) {
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(stray, 0);
  tools_.script("chatter", "printf x; sleep 0.01; printf y >&2");
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&stop] {
      while (!stop.load()) EXPECT_EQ(runCmd(60s, "chatter", {}).output, "xy");
    });
  }
  for (int i = 0; i < 50; ++i) {
    const auto outcome = runCmd(60s, LIST_DESCRIPTORS, {});
    EXPECT_EQ(outcome.output, "0 1 2");
    EXPECT_EQ(outcome.exitCode, 0);
  }
  stop = true;
  for (auto& thread : others) thread.join();
  ::close(stray);
}

// With SIGCHLD ignored the kernel reaps children itself and their status is
// lost: that is a failure to report, never a success.
TEST_F(RunCmd, AStatusLostToTheKernelIsAFailure) {
  tools_.script("quick", "printf x");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  const auto outcome = runCmd(60s, "quick", {});
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_EQ(outcome.output, "x\nwait: No child processes");
  EXPECT_EQ(outcome.exitCode, 1);
}

class RunListing : public RunCmd {};

// A listing is read whole where a command result keeps only its tail; the
// rest of the outcome follows the same rules.
TEST_F(RunListing, ReadsTheWholeTextWhereARunKeepsItsTail) {
  struct Case {
    std::size_t size;
    bool outlivesLimit;
  };
  const std::vector<Case> cases = {{60000, false}, {60001, false}, {5 << 20, false}, {70000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.outlivesLimit ? " then sleeps" : ""));
    const std::string written = pattern(c.size);
    const auto data = tools_.file("data", written);
    tools_.script("long", "cat '" + data.string() + "'" + (c.outlivesLimit ? "; exec sleep 5" : ""));
    const auto limit = c.outlivesLimit ? 1s : generousBound;
    const std::string suffix = c.outlivesLimit ? timeoutSuffix : "";
    testing::LogCapture log;

    const auto whole = runListing(limit, "long", {});
    EXPECT_EQ(whole.output.size(), c.size + suffix.size());
    EXPECT_TRUE(whole.output == written + suffix);  // megabytes: a diff would drown the report
    EXPECT_EQ(whole.exitCode, c.outlivesLimit ? 124 : 0);

    const auto result = runCmd(limit, "long", {});
    EXPECT_TRUE(result.output ==
                (c.size <= 60000 ? written : marker + written.substr(c.size - 60000)) + suffix);
    EXPECT_EQ(result.exitCode, whole.exitCode);
    // A listing cut by its limit says so once, with the lines it kept (the
    // last one unfinished); a run's text is no listing and says nothing.
    const auto lines = std::count(written.begin(), written.end(), '\n') + (written.back() == '\n' ? 0 : 1);
    const std::string logged = log.finish();
    if (c.outlivesLimit) {
      EXPECT_THAT(logged, EndsWith(" elenco di long interrotto dopo 1 s: tenute " + std::to_string(lines) +
                                   " righe\n"));
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    } else {
      EXPECT_THAT(logged, IsEmpty());
    }
  }
}

// Past its bound a listing keeps the lines that ended within it, the log
// says so, and the closed pipe ends a program that writes on.
TEST_F(RunListing, StopsAtItsBoundWithTheLinesWithinIt) {
  constexpr std::size_t bound = 100;
  std::string lines;  // 10 lines of 10 bytes: the bound exactly
  for (char digit = '0'; digit <= '9'; ++digit) lines += std::string("zanto-00") + digit + "\n";
  ASSERT_EQ(lines.size(), bound);
  const std::string nine = lines.substr(0, 90);
  std::string yesLines;  // 99 bytes: the tenth line passes the bound
  for (int i = 0; i < 9; ++i) yesLines += "zanto-line\n";
  struct Case {
    std::string name;
    std::string body;
    std::string output;
    std::int32_t exitCode;
    int keptLines;  // as the log line says; -1: no line
  };
  const std::vector<Case> cases = {
      {"exactly-the-bound", "cat '" + tools_.file("at", lines).string() + "'", lines, 0, -1},
      {"a-byte-past", "cat '" + tools_.file("past", lines + "z").string() + "'", lines, 0, 10},
      {"a-line-cut", "cat '" + tools_.file("cut", nine + "zanto-0091234").string() + "'", nine, 0, 9},
      {"no-line-ends", "cat '" + tools_.file("one", std::string(300, 'z')).string() + "'", "", 0, 0},
      {"writes-for-ever", "exec yes zanto-line", yesLines, -1, 9},  // ended by SIGPIPE
      // Past the bound and then past the limit too: one line, the bound's.
      {"floods-then-hangs", "head -c 300 /dev/zero; exec sleep 5", "", 124, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.script(c.name, c.body);
    testing::LogCapture log;
    const auto start = Clock::now();
    const auto outcome = runListing(c.exitCode == 124 ? 500ms : 60s, c.name, {}, bound);
    EXPECT_LT(Clock::now() - start, generousBound);  // not held until the limit
    EXPECT_EQ(outcome.output, c.exitCode == 124 ? c.output + timeoutSuffix : c.output);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    const std::string logged = log.finish();
    if (c.keptLines >= 0) {
      EXPECT_THAT(logged, EndsWith(" elenco di " + c.name + " troncato a 100 byte: tenute " +
                                   std::to_string(c.keptLines) + " righe, le successive mancano\n"));
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    } else {
      EXPECT_THAT(logged, IsEmpty());
    }
  }
}

// The buffer of a listing never grows past its bound, however the reads
// fall: an odd first read makes a growth by doubling miss the bound, and a
// plain reserve of the bound then rounds up past it.
TEST_F(RunListing, HoldsNoMoreThanItsBound) {
  constexpr std::size_t bound = std::size_t{1} << 20;
  tools_.script("odd-then-flood", "head -c 3000 /dev/zero; sleep 0.2; exec yes zanto-line");
  const auto outcome = runListing(60s, "odd-then-flood", {}, bound);
  EXPECT_GT(outcome.output.size(), bound - 11);  // the lines within the bound, the last cut off
  EXPECT_LE(outcome.output.size(), bound);
  EXPECT_LE(outcome.output.capacity(), bound);
}

TEST(Listing, TrimsTheWholeTextAndDropsTheExitCode) {
  testing::FakeTools tools;
  tools.script("many", "printf '  '; " + testing::numberedLines("zanto-entry-$i", 10000) + "; exit 3");
  std::string expected;
  for (int i = 1; i <= 10000; ++i) expected += testing::numberedLine("zanto-entry-$i", i) + "\n";
  expected.pop_back();
  EXPECT_TRUE(listing("many", {}) == expected);  // 150 KB: a diff would drown the report
  EXPECT_EQ(listing("zanto-no-such-program", {}),
            "exec: \"zanto-no-such-program\": executable file not found in $PATH");
}

TEST(Output, TrimsTheTextAndDropsTheExitCode) {
  testing::FakeTools tools;
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"hello", "printf '  hello\\n\\n'", "hello"},
      {"nothing", "true", ""},
      {"inner", "printf ' a \\n b '", "a \n b"},
      {"wide", "printf '\\342\\200\\203x\\343\\200\\200'", "x"},  // em space, ideographic space
      {"failing", "printf ' broken \\n'; exit 2", "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.script(c.name, c.body);
    EXPECT_EQ(output(c.name, {}), c.text);
  }
  EXPECT_EQ(output("zanto-no-such-program", {}),
            "exec: \"zanto-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zanto
