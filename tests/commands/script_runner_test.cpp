#include "commands/script_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "exec/environment.h"
#include "support/fake_tools.h"
#include "support/read_back.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class RunScript : public testing::FakeToolsTest {
 protected:
  // A stand-in shell that keeps a copy of the file it was given (its last
  // argument) and reports the file's permission bits.
  void addCopyingShell(std::string_view name) {
    addScript(name, "for a in \"$@\"; do last=$a; done\n/bin/cp \"$last\" " + copy().string() +
                        "\n/usr/bin/stat -c %a \"$last\"");
  }
  [[nodiscard]] std::filesystem::path copy() const { return scratchDirectory() / "copy"; }
};

TEST_F(RunScript, UnknownShellRunsAndWritesNothing) {
  addLink("sh", "/bin/sh");
  addLink("bash", "/bin/bash");
  for (const std::string shell : {"Bash", "zsh", "", "sh ", "SH", "powershell.exe"}) {
    const auto outcome = runScript(shell, "echo hi", 10s);
    EXPECT_EQ(outcome.output, "Shell non supportata: " + shell);
    EXPECT_EQ(outcome.exitCode, 1);
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(RunScript, UnixShellsRunTheBodyAndLeaveNoFile) {
  addLink("sh", "/bin/sh");
  addLink("bash", "/bin/bash");
  struct Case {
    std::string shell, body, output;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"sh", "echo ciao", "ciao\n", 0},
      {"bash", "printf 'out'; exit 7", "out", 7},
      {"bash", "echo ${BASH_VERSION:+bash}", "bash\n", 0},
      {"sh", "echo a; echo b >&2; echo c", "a\nb\nc\n", 0},
      {"sh", "kill -TERM $$", "", -1},
  };
  for (const auto& c : cases) {
    const auto outcome = runScript(c.shell, c.body, 10s);
    EXPECT_EQ(outcome.output, c.output) << c.body;
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.body;
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(RunScript, ShellGetsItsArgumentsAndAPrivateExecutableFile) {
  struct Case {
    std::string shell, arguments;
  };
  const std::vector<Case> cases = {
      {"sh", R"(sh \[(.*/zanto-[0-9]+\.sh)\])"},
      {"bash", R"(bash \[(.*/zanto-[0-9]+\.sh)\])"},
      {"cmd", R"(cmd.exe \[/c\] \[(.*/zanto-[0-9]+\.bat)\])"},
      {"powershell", R"(powershell.exe \[-NoProfile\] \[-NonInteractive\] \[-ExecutionPolicy\] \[Bypass\] )"
                     R"(\[-File\] \[(.*/zanto-[0-9]+\.ps1)\])"},
  };
  for (const std::string name : {"sh", "bash", "cmd.exe", "powershell.exe"}) addCopyingShell(name);
  for (const auto& c : cases) {
    const auto outcome = runScript(c.shell, "body", 10s);
    EXPECT_EQ(outcome.output, "700\n") << c.shell;
    EXPECT_EQ(outcome.exitCode, 0) << c.shell;
  }
  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THAT(recorded[i], MatchesRegex(cases[i].arguments));
    EXPECT_THAT(recorded[i], ::testing::HasSubstr("[" + temporaryDirectory().string() + "/zanto-"));
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(RunScript, BatchFileHasCrLfLineEndsWhateverTheBodyHad) {
  addCopyingShell("cmd.exe");
  const std::string expected = "@echo off\r\nchcp 65001 >nul\r\na\r\nb\r\n";
  for (const std::string body : {"a\nb\n", "a\r\nb\r\n"}) {
    ASSERT_EQ(runScript("cmd", body, 10s).exitCode, 0);
    EXPECT_EQ(testing::readText(copy()), expected);
  }
  ASSERT_EQ(runScript("cmd", "x\ry", 10s).exitCode, 0);
  EXPECT_EQ(testing::readText(copy()), "@echo off\r\nchcp 65001 >nul\r\nx\ry");
}

TEST_F(RunScript, PowerShellFileStartsWithByteOrderMarkAndPreamble) {
  addCopyingShell("powershell.exe");
  ASSERT_EQ(runScript("powershell", "Write-Output 'è'\n", 10s).exitCode, 0);
  EXPECT_EQ(testing::readText(copy()),
            "\xEF\xBB\xBF[Console]::OutputEncoding=[Text.Encoding]::UTF8\r\n"
            "$ProgressPreference='SilentlyContinue'\r\nWrite-Output 'è'\n");
}

TEST_F(RunScript, MissingShellProgramGivesTheRunnersTextAndRemovesTheFile) {
  for (const std::string shell : {"cmd", "powershell", "bash"}) {
    const std::string program = shell == "bash" ? "bash" : shell + ".exe";
    const auto outcome = runScript(shell, "echo hi", 10s);
    EXPECT_EQ(outcome.output, "\nexec: \"" + program + "\": executable file not found in $PATH");
    EXPECT_EQ(outcome.exitCode, 1);
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(RunScript, ScriptOverItsLimitIsKilledAndItsFileRemoved) {
  addLink("sh", "/bin/sh");
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = runScript("sh", "echo begun\nexec /bin/sleep 30", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(outcome.output, "begun\n\nTimeout: comando interrotto");
  EXPECT_EQ(outcome.exitCode, 124);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(RunScript, FileGoesToTmpWhenTmpdirIsEmpty) {
  addScript("sh", "printf '%s' \"$1\"");
  setEnvironmentVariable("TMPDIR", "");
  const auto outcome = runScript("sh", "", 10s);
  EXPECT_THAT(outcome.output, MatchesRegex("/tmp/zanto-[0-9]+\\.sh"));
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(outcome.output));
}

TEST_F(RunScript, FileThatCannotBeCreatedGivesTheSystemsTextAndRunsNothing) {
  addTool("sh");
  const auto missing = scratchDirectory() / "missing";
  setEnvironmentVariable("TMPDIR", missing.string());
  const auto outcome = runScript("sh", "echo hi", 10s);
  EXPECT_THAT(outcome.output, StartsWith("open " + missing.string() + "/zanto-"));
  EXPECT_THAT(outcome.output, EndsWith(".sh: No such file or directory"));
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(calls(), IsEmpty());
}

// A temporary directory on a file system that is full: the script file
// cannot be made, or cannot be written whole; either way the system's text
// comes back, nothing is run, and no file is left. The small tmpfs is
// mounted in a private mount namespace of a forked child, so the machine
// never sees it.
TEST_F(RunScript, AFullTemporaryDirectoryGivesTheSystemsTextAndRunsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  addTool("sh");
  struct Case {
    std::string name;
    std::string options;  // of the tmpfs
    bool filled;          // its one page taken by a file before the run
    std::string call;     // what failed
  };
  const std::vector<Case> cases = {
      {"no inode left", "nr_inodes=1", false, "open"},
      {"no block left", "size=4k", true, "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mountPoint = scratchDirectory() / "full";
    const auto report = scratchDirectory() / "report";
    std::filesystem::create_directories(mountPoint);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string text;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("zanto-full", mountPoint.c_str(), "tmpfs", 0, c.options.c_str()) != 0) {
        text = std::string("set-up failed: ") + std::strerror(errno);
      } else {
        if (c.filled) std::ofstream(mountPoint / "filler") << std::string(4096, 'x');
        setEnvironmentVariable("TMPDIR", mountPoint.string());
        const auto outcome = runScript("sh", "echo hi", 10s);
        text = std::to_string(outcome.exitCode) + "\n" + outcome.output + "\n";
        for (const auto& name : testing::entryNames(mountPoint)) text += name + " ";
      }
      std::ofstream(report) << text;
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = testing::readText(report);
    EXPECT_THAT(text,
                MatchesRegex("1\n" + c.call + " " + mountPoint.string() +
                             "/zanto-[0-9]+\\.sh: No space left on device\n" + (c.filled ? "filler " : "")));
  }
  EXPECT_THAT(calls(), IsEmpty());
}

}  // namespace
}  // namespace zanto
