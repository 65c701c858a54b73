// A real systemd of the test's own, for tests that install the agent as a
// service and check what the manager makes of it. It boots as PID 1 of private
// PID, mount, UTS, IPC and cgroup namespaces over a copy-on-write view of the
// machine's root: what it and the test write lands in memory and goes with it,
// none of the machine's units start in it, and the agent's install places
// (/etc/zanto, /usr/local/bin/zanto-agent, its unit file) are absent, as on a
// machine where the agent was never installed. The network is the machine's,
// so a DevServer on 127.0.0.1 answers inside. Directories of the machine, by
// default the project's source and build trees, are bound read-only at the
// same paths, so the built agent and the stand-in tools run inside from where
// they are. Instances have their own names and cgroups: tests run side by side.
// The namespace work is tests/support/systemd-instance; it says why each step.
//
// When the object goes, the instance is powered off (killed if it has not
// ended within seconds) and its cgroups are removed; when the test process
// dies first, the instance dies with it, and the next boot removes its cgroups.
// It dies with the thread that made it (a parent-death signal), so make it on
// the test's own thread. Needs root and systemd:
//
//   if (const auto why = SystemdInstance::unavailableReason()) GTEST_SKIP() << *why;
//   SystemdInstance box;
//   ASSERT_TRUE(box.started()) << box.error();
//   std::ofstream(box.hostPath("/etc/systemd/system/demo.service")) << "[Service]\nExecStart=...\n";
//   EXPECT_EQ(box.exec({"systemctl", "start", "demo"}).status, 0);
//   EXPECT_EQ(box.exec({"systemctl", "is-active", "demo"}).out, "active\n");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"

namespace zanto::testing {

class SystemdInstance {
 public:
  // Why no instance can be booted here (not root, no systemd, no usable cgroup hierarchy, a
  // missing tool), or nothing when one can.
  static std::optional<std::string> unavailableReason();

  // The project's source and build trees.
  static std::vector<std::filesystem::path> projectDirectories();

  // Boots an instance with the directories `readOnly` of the machine bound read-only at the same
  // paths, and waits, up to `limit`, until its manager has finished starting up.
  explicit SystemdInstance(std::vector<std::filesystem::path> readOnly = projectDirectories(),
                           std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~SystemdInstance();
  SystemdInstance(const SystemdInstance&) = delete;
  SystemdInstance& operator=(const SystemdInstance&) = delete;

  // Whether the manager came up "running" or "degraded"; when not, error() says why, with the
  // instance's own output and the end of its console.
  [[nodiscard]] bool started() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  // Runs `argv` inside, as root, with the environment PATH=/usr/local/sbin:...:/bin and
  // LANG=C.UTF-8 unless `options` gives one, and as runProgram does otherwise.
  [[nodiscard]] ProgramRun exec(const std::vector<std::string>& argv, const RunOptions& options = {}) const;

  // Where the test reads or writes the instance's `inside` (an absolute path): under
  // /proc/PID/root, with symbolic links on the way followed as the instance sees them, so that
  // /var/run/x is its /run/x and not the machine's.
  [[nodiscard]] std::filesystem::path hostPath(const std::filesystem::path& inside) const;

  // The instance's systemd as the machine sees it (-1 until it is known).
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The name of its cgroup under each hierarchy, and those cgroups.
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::vector<std::filesystem::path>& cgroups() const { return cgroups_; }
  // Its directory on the machine: boot.log (the set-up's output) and console.log (systemd's).
  [[nodiscard]] const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  std::string boot(const std::vector<std::filesystem::path>& readOnly, std::chrono::milliseconds limit);
  std::string failure(const std::string& what) const;
  void powerOff();

  TempDir dir_;
  std::string name_;
  std::optional<SpawnedProgram> unshare_;
  pid_t pid_ = -1;
  std::vector<std::filesystem::path> cgroups_;
  std::string error_;
};

}  // namespace zanto::testing
