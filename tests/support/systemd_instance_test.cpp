#include "support/systemd_instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "support/read_back.h"
#include "support/temp_dir.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const std::string inPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class SystemdInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = SystemdInstance::unavailableReason()) GTEST_SKIP() << *why;
  }
};

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  ASSERT_TRUE(file.flush()) << "cannot write " << path;
}

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// A process of the machine, held so that a later PID of the same number is not mistaken for it.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Process() {
    if (fd_ >= 0) ::close(fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether it has ended, waiting up to `limit` for that.
  [[nodiscard]] bool ended(std::chrono::milliseconds limit = 0ms) const {
    if (fd_ < 0) return true;  // gone before it could be held
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  pid_t pid_;
  int fd_;
};

// Every process in the PID namespace of the instance, its systemd's included.
void holdProcessesOf(const SystemdInstance& box, std::deque<Process>& held) {
  const auto namespaceOf = [](const std::string& pid) {
    std::error_code gone;
    return fs::read_symlink("/proc/" + pid + "/ns/pid", gone);
  };
  const fs::path instance = namespaceOf(std::to_string(box.pid()));
  ASSERT_FALSE(instance.empty());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos && namespaceOf(name) == instance) {
      held.emplace_back(std::stoi(name));
    }
  }
}

TEST_F(SystemdInstanceTest, RunsAnEnabledUnitInsideAndLeavesNothingBehind) {
  const std::string unit = "zanto-instance-test.service";
  const fs::path unitFile = "/etc/systemd/system/" + unit;
  ASSERT_FALSE(present(unitFile)) << "this machine has a unit " << unit;

  std::optional<SystemdInstance> box(std::in_place);
  ASSERT_TRUE(box->started()) << box->error();
  EXPECT_THAT(box->exec({"systemctl", "is-system-running"}).out, AnyOf("running\n", "degraded\n"));
  EXPECT_EQ(box->exec({"cat", "/proc/1/comm"}).out, "systemd\n");

  writeFile(box->hostPath(unitFile),
            "[Service]\n"
            "ExecStart=/bin/sh -c 'echo $$$$ > /run/zanto-instance-test; exec sleep infinity'\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  const auto reload = box->exec({"systemctl", "daemon-reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  const auto enable = box->exec({"systemctl", "enable", "--now", unit});
  EXPECT_EQ(enable.status, 0) << enable.err;
  EXPECT_EQ(box->exec({"systemctl", "is-active", unit}).out, "active\n");
  EXPECT_EQ(box->exec({"systemctl", "is-enabled", unit}).out, "enabled\n");
  // /var/run is a link to /run: read through it, the file is the one in the instance's /run.
  const auto mainPid = box->exec({"systemctl", "show", "--property=MainPID", "--value", unit}).out;
  EXPECT_EQ(readText(box->hostPath("/var/run/zanto-instance-test")), mainPid);
  for (const fs::path& place : {unitFile, fs::path("/etc/systemd/system/multi-user.target.wants") / unit,
                                fs::path("/run/zanto-instance-test")}) {
    EXPECT_FALSE(present(place)) << place << " is on the machine";
  }

  // A process started by a command, not by the manager, ends with the instance too.
  const auto stray = box->exec({"sh", "-c", "sleep infinity >/dev/null 2>&1 &"});
  EXPECT_EQ(stray.status, 0) << stray.err;
  std::deque<Process> processes;
  holdProcessesOf(*box, processes);
  EXPECT_GE(processes.size(), 3u) << "systemd, the unit's process and the stray one";
  const auto cgroups = box->cgroups();
  EXPECT_FALSE(cgroups.empty());
  box.reset();
  for (const auto& process : processes) EXPECT_TRUE(process.ended()) << process.pid() << " still runs";
  for (const auto& cgroup : cgroups) EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
}

TEST_F(SystemdInstanceTest, CommandsSeeTheBoundDirectoriesReadOnlyAndLackTheMachinesControls) {
  const TempDir bound;
  const TempDir unbound;
  writeFile(bound.path() / "seen", "bound\n");
  writeFile(unbound.path() / "hidden", "");
  auto directories = SystemdInstance::projectDirectories();
  directories.push_back(bound.path());
  const SystemdInstance box(directories);
  ASSERT_TRUE(box.started()) << box.error();

  std::istringstream environment(box.exec({"env"}).out);
  std::vector<std::string> variables;
  for (std::string line; std::getline(environment, line);) variables.push_back(line);
  EXPECT_THAT(variables, UnorderedElementsAre(inPath, "LANG=C.UTF-8"));
  // Clear in the bounding sets: net_admin (12), sys_module (16), sys_rawio (17), sys_boot (22),
  // sys_time (25), mknod (27).
  const std::string lacksControls =
      "lacks() { set -- $(sed -n 's/^CapBnd:[[:space:]]*//p' /proc/$1/status); "
      "for c in 12 16 17 22 25 27; do [ $(( 0x$1 >> c & 1 )) = 0 ] || return 1; done; }; ";
  const struct {
    const char* what;
    std::string script;
  } cases[] = {
      {"a bound directory, read-only", "test \"$(cat " + (bound.path() / "seen").string() +
                                           ")\" = bound && " + "! test -w " + bound.path().string()},
      {"not the machine's /tmp", "! test -e " + (unbound.path() / "hidden").string()},
      {"kernel settings read-only", "! test -w /proc/sys/kernel/hostname && ! test -w /proc/sys/net"},
      {"/sys read-only", "! test -w /sys/kernel"},
      {"no disks in /dev", "test -z \"$(find /dev -type b)\""},
      {"commands without the machine-wide capabilities", lacksControls + "lacks self"},
      {"systemd without them", lacksControls + "lacks 1"},
  };
  for (const auto& c : cases) {
    const auto run = box.exec({"sh", "-c", c.script});
    EXPECT_EQ(run.status, 0) << c.what << ": " << c.script << "\n" << run.err;
  }
}

TEST_F(SystemdInstanceTest, TwoInstancesRunSideBySideApart) {
  const SystemdInstance first;
  const SystemdInstance second;
  ASSERT_TRUE(first.started()) << first.error();
  ASSERT_TRUE(second.started()) << second.error();
  EXPECT_NE(first.name(), second.name());

  writeFile(first.hostPath("/etc/zanto-instance-mark"), "first\n");
  EXPECT_EQ(first.exec({"cat", "/etc/zanto-instance-mark"}).out, "first\n");
  EXPECT_NE(second.exec({"test", "-e", "/etc/zanto-instance-mark"}).status, 0);
  EXPECT_FALSE(present("/etc/zanto-instance-mark"));

  const auto started = second.exec({"systemd-run", "--unit=zanto-second", "sleep", "infinity"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(second.exec({"systemctl", "is-active", "zanto-second"}).out, "active\n");
  EXPECT_EQ(first.exec({"systemctl", "is-active", "zanto-second"}).out, "inactive\n");
}

TEST_F(SystemdInstanceTest, DiesWithItsOwnerAndTheNextBootRemovesItsCgroups) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner: boots, says what it has, and waits to be killed like a test at its time limit.
    ::close(report[0]);
    const SystemdInstance box;
    std::string text = std::to_string(box.started() ? box.pid() : 0) + "\n" + box.directory().string() + "\n";
    for (const auto& cgroup : box.cgroups()) text += cgroup.string() + "\n";
    if (!box.started()) text += box.error();
    (void)!::write(report[1], text.data(), text.size());
    ::close(report[1]);
    ::pause();
    ::_exit(1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);

  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  const pid_t systemd = std::atoi(line.c_str());
  std::optional<Process> instance;
  if (systemd > 0) instance.emplace(systemd);
  ::kill(owner, SIGKILL);
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  ASSERT_GT(systemd, 0) << text;
  EXPECT_TRUE(instance->ended(30s)) << "the instance outlived its owner";

  std::getline(lines, line);
  fs::remove_all(line);  // the owner's temporary directory, which it had no chance to remove
  std::vector<fs::path> left;
  while (std::getline(lines, line)) left.emplace_back(line);
  EXPECT_FALSE(left.empty());
  const SystemdInstance next;
  ASSERT_TRUE(next.started()) << next.error();
  for (const auto& cgroup : left) EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
}

TEST_F(SystemdInstanceTest, ReportsAFailedBootWithItsReasonAndLeavesNoCgroups) {
  const TempDir dir;
  const fs::path missing = dir.path() / "missing";
  std::string name;
  {
    const SystemdInstance box({missing});
    EXPECT_FALSE(box.started());
    EXPECT_THAT(box.error(), HasSubstr(missing.string() + " is not a directory"));
    EXPECT_EQ(box.exec({"true"}).status, 127);
    name = box.name();
  }
  for (const fs::path root : {"/sys/fs/cgroup", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
    EXPECT_FALSE(fs::exists(root / name)) << root / name;
  }
}

}  // namespace
}  // namespace zanto::testing
