/*
 * Runs shell scripts inside a Sandbox and compares what they saw and wrote with the upper
 * directories and with the machine itself. The parameter of the fixture is the sandbox's copy
 * switch, so each parameterized test runs once with overlays and once with full copies and must
 * give the same result. The mapping of paths is tested apart, without running a program.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

// A skip in SetUp keeps the test body from running, so the bodies can make a Sandbox without
// asking for root again.
class SandboxTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!Sandbox::usable()) GTEST_SKIP() << "the sandbox needs root";
  }
};

// Writes a mode as `stat -c %a` prints it, without a leading zero: 0755 becomes "755".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

ProgramRun inside(const Sandbox& box, const std::string& script) {
  return box.run({"/bin/sh", "-c", script});
}

TEST_P(SandboxTest, WritesLandInTheUpperDirectoriesNotOnTheMachine) {
  // Must hold before the run: the checks at the end prove that nothing leaked only if these paths
  // were absent to begin with, and the script's mkdir would fail on an existing directory.
  ASSERT_FALSE(fs::exists("/etc/zanto")) << "this machine has a real /etc/zanto";
  ASSERT_FALSE(fs::exists("/var/lib/zanto-agent")) << "this machine has a real /var/lib/zanto-agent";
  Sandbox box(GetParam());
  // The steps are joined with &&, so the first one to fail gives the status and its message is
  // shown from `err`.
  const auto run = inside(box,
                          "mkdir -m 700 /etc/zanto && printf '{}' > /etc/zanto/agent.json && "
                          "printf bin > /usr/local/bin/zanto-agent-sandbox-test && "
                          "mkdir -m 700 /var/lib/zanto-agent && printf 1 > /var/lib/zanto-agent/1.json && "
                          "cat /etc/zanto/agent.json");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readText(box.upper("/etc/zanto/agent.json")), "{}");
  EXPECT_EQ(permissions(box.upper("/etc/zanto")), 0700u);
  EXPECT_EQ(readText(box.upper("/usr/local/bin/zanto-agent-sandbox-test")), "bin");
  EXPECT_EQ(readText(box.upper("/var/lib/zanto-agent/1.json")), "1");
  // The same paths seen from outside, where the script's writes must not appear.
  EXPECT_FALSE(fs::exists("/etc/zanto"));
  EXPECT_FALSE(fs::exists("/usr/local/bin/zanto-agent-sandbox-test"));
  EXPECT_FALSE(fs::exists("/var/lib/zanto-agent"));
}

TEST_P(SandboxTest, TheProgramSeesTheRealContentAndTheSeededFiles) {
  Sandbox box(GetParam());
  box.seedDirectory("/etc/zanto", 0755);
  box.seedFile("/etc/zanto/agent.json", "old", 0640);
  // Only the file is seeded here; its parents systemd and system are made along the way, which the
  // third mode below checks.
  box.seedFile("/etc/systemd/system/zanto-agent.service", "[Unit]\n");
  // stat prints four modes, one to a line. "old" has no newline, so the unit file's text follows
  // it directly as "old[Unit]".
  const auto run = inside(box,
                          "stat -c %a /etc/zanto /etc/zanto/agent.json /etc/systemd/system /etc; "
                          "cat /etc/zanto/agent.json /etc/systemd/system/zanto-agent.service; "
                          "test -f /etc/passwd && echo passwd");
  EXPECT_EQ(run.status, 0) << run.err;
  // A parent made for a seed keeps the real directory's mode; the top keeps /etc's own.
  EXPECT_EQ(run.out, "755\n640\n" + octal(permissions("/etc/systemd/system")) + "\n" +
                         octal(permissions("/etc")) + "\nold[Unit]\npasswd\n");
}

TEST_P(SandboxTest, BindsFixtureFilesOverAnyPath) {
  Sandbox box(GetParam());
  // The fixtures lie in the sandbox's root beside its upper directories, not inside them, so the
  // program meets them only through the binds.
  const auto fixture = box.root() / "meminfo";
  { std::ofstream(fixture) << "MemTotal: 1 kB\n"; }
  // Gives the bind a file to cover whether or not the machine has one; the empty text must not
  // show in the output.
  box.seedFile("/etc/os-release", "");
  const auto osRelease = box.root() / "os-release";
  { std::ofstream(osRelease) << "ID=zanto\n"; }
  box.bind(fixture, "/proc/meminfo");
  box.bind(osRelease, "/etc/os-release");
  const auto run = inside(box, "cat /proc/meminfo /etc/os-release");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "MemTotal: 1 kB\nID=zanto\n");
  // rfind from position 0 returns 0 only when the text starts with the fixture's line, so this
  // shows that the machine's own /proc/meminfo is still in view outside.
  EXPECT_NE(readText("/proc/meminfo").rfind("MemTotal: 1 kB\n", 0), 0u);
}

TEST_P(SandboxTest, PassesTheProgramsOwnStatusAndReportsSetUpFailures) {
  Sandbox box(GetParam());
  // Runs before the bad bind is added, since a bind applies to every later run.
  EXPECT_EQ(inside(box, "exit 7").status, 7);
  // Nothing creates "missing", so the set-up fails. The script would exit with 0, which makes 125
  // clearly not its own status.
  box.bind(box.root() / "missing", "/proc/meminfo");
  const auto run = inside(box, "exit 0");
  EXPECT_EQ(run.status, 125);
  EXPECT_NE(run.err.find("sandbox: cannot bind"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Overlay, SandboxTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Copy, SandboxTest, ::testing::Values(true));

TEST(Sandbox, NamesTheUpperPlaceOfAPath) {
  Sandbox box;
  EXPECT_EQ(box.upper("/etc/zanto/agent.json"), box.root() / "upper/etc/zanto/agent.json");
  EXPECT_EQ(box.upper("/usr/local/bin/zanto-agent"), box.root() / "upper/usr/local/bin/zanto-agent");
  EXPECT_EQ(box.upper("/var/lib/zanto-agent"), box.root() / "upper/var/lib/zanto-agent");
  // "/var/cache" shares only "/var" with a covered place, and "/etcetera" shares only letters with
  // "/etc"; neither is below one.
  EXPECT_THROW((void)box.upper("/var/cache/x"), std::runtime_error);
  EXPECT_THROW((void)box.upper("/etcetera"), std::runtime_error);
}

}  // namespace
}  // namespace zanto::testing
