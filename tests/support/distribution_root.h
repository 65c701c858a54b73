// The root directory of a machine of another distribution, for a test that
// shows a program starts and works there: a Debian suite's minbase root
// ("bullseye", "trixie"), as debootstrap makes it once per machine and caches
// (tests/support/debian-root), or the empty root ("empty"), which holds no C
// library and no shell: /proc, /tmp, /etc/hosts, an empty /etc/resolv.conf
// and what the test puts in. The test works on a
// throw-away copy: a cached root is the lower layer of an overlay whose
// writes land on a tmpfs of this object's own, and the empty root is that
// tmpfs itself, so the cache stays as debootstrap left it.
//
// Programs run chrooted into the root in a mount namespace of their own with
// the machine's /proc, /sys and /dev/null and the test's network
// (tests/support/run-in-root), so a server on a loopback address answers inside. The roots are this
// machine's architecture; a program of another one (the ARM agent) runs there
// under qemu-user when the kernel's binfmt_misc knows it, while the root's
// own tools run natively. The mounts are made in the test's private mount
// namespace (private_mounts.h), and go with it:
//
//   if (const auto why = DistributionRoot::unavailableReason("trixie")) GTEST_SKIP() << *why;
//   if (!inPrivateMountNamespace()) { ...runAgainInPrivateMountNamespace()... }
//   DistributionRoot root("trixie");
//   if (const auto error = DistributionRoot::enterPrivateNetwork()) FAIL() << *error;
//   root.copyIn(ZANTO_AGENT_BINARY, "/usr/local/bin/zanto-agent");
//   EXPECT_EQ(root.run({"/usr/local/bin/zanto-agent", "version"}).status, 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace zanto::testing {

class DistributionRoot {
 public:
  static constexpr std::string_view empty = "empty";

  // Why the root `name` cannot be made or entered here (not root; a suite not cached and no
  // debootstrap to make it), or nothing when it can.
  static std::optional<std::string> unavailableReason(std::string_view name);

  // Moves this process into a network namespace of its own whose loopback is up, for the
  // servers, the name server on port 53 and the programs in the root to share: port 53 is
  // privileged, and the emulated suites' user namespace may not bind it on the machine's network.
  // Call it before any thread starts, and after the root is made (debootstrap needs the machine's
  // network). The error says what failed.
  static std::optional<std::string> enterPrivateNetwork();

  // Makes the root, running debootstrap first when the suite is not cached yet (about a minute).
  // Throws std::runtime_error with debootstrap's own error when that fails, and when not in a
  // private mount namespace.
  explicit DistributionRoot(std::string_view name);
  ~DistributionRoot();
  DistributionRoot(const DistributionRoot&) = delete;
  DistributionRoot& operator=(const DistributionRoot&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // Where `inside`, an absolute path in the root, lies on the machine.
  [[nodiscard]] std::filesystem::path path(const std::filesystem::path& inside) const;

  // Copies the machine's file `source` to `inside`, with its permission bits; missing parents are
  // made with mode 0755.
  void copyIn(const std::filesystem::path& source, const std::filesystem::path& inside) const;
  // Writes `content` as the whole file `inside`, replacing whatever was there (a symbolic link too).
  void writeFile(const std::filesystem::path& inside, std::string_view content, mode_t mode = 0644) const;
  void remove(const std::filesystem::path& inside) const;

  // Every shared object in the root ("lib*.so*", "ld-*.so*"), as paths inside it, sorted.
  [[nodiscard]] std::vector<std::string> sharedObjects() const;

  // The command line that runs `argv` (argv[0] a path inside the root) there, with the
  // environment PATH plus `environment` ("NAME=VALUE"): for runProgram or a SpawnedProgram.
  [[nodiscard]] std::vector<std::string> command(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& environment = {}) const;
  // Runs it as runProgram does; the root's own set-up failures give status 125.
  [[nodiscard]] ProgramRun run(const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment = {},
                               std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The cached root under the overlay; empty for the empty root.
  [[nodiscard]] const std::filesystem::path& cached() const { return cached_; }

 private:
  std::string name_;
  TempDir dir_;
  std::filesystem::path root_, cached_;
};

}  // namespace zanto::testing
