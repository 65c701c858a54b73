// A machine with nothing but the C library, for a test that shows what a
// program needs of the machine it runs on. The tree holds the files of
// Debian's libc6 package for the architecture this test is built for (the
// loader, libc, libm and the rest of that package), a few files every
// machine has (/etc/os-release, /etc/hosts, /tmp), and whatever the test
// copies in; no shell, no other library. Programs run chrooted into it in a
// private mount namespace with the machine's /proc, /sys, /dev/null and
// network (tests/support/minimal-root), so a server on 127.0.0.1 answers
// inside. Everything goes when the object does. Needs root and dpkg:
//
//   if (const auto why = MinimalRoot::unavailableReason()) GTEST_SKIP() << *why;
//   MinimalRoot tree;
//   tree.copyIn(ZANTO_AGENT_BINARY, "/usr/local/bin/zanto-agent");
//   EXPECT_EQ(tree.run({"/usr/local/bin/zanto-agent", "version"}).status, 0);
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

class MinimalRoot {
 public:
  // Debian's name for the architecture this test is built for ("amd64", "armhf").
  static std::string_view debianArchitecture();

  // Why no tree can be made or entered here (not root, no dpkg, no libc6 of this architecture
  // installed), or nothing when one can.
  static std::optional<std::string> unavailableReason();

  // Makes the tree; throws std::runtime_error when it cannot.
  MinimalRoot();

  // Where `inside`, an absolute path in the tree, lies on the machine.
  [[nodiscard]] std::filesystem::path path(const std::filesystem::path& inside) const;

  // Copies the machine's file `source` to `inside`, with its permission bits; missing parents are
  // made with mode 0755.
  void copyIn(const std::filesystem::path& source, const std::filesystem::path& inside) const;
  void writeFile(const std::filesystem::path& inside, std::string_view content, mode_t mode = 0644) const;

  // Every shared object in the tree ("lib*.so*"), as paths inside it, sorted.
  [[nodiscard]] std::vector<std::string> sharedObjects() const;

  // The command line that runs `argv` (argv[0] a path inside the tree) there, with the
  // environment PATH plus `environment` ("NAME=VALUE"): for runProgram or a SpawnedProgram.
  [[nodiscard]] std::vector<std::string> command(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& environment = {}) const;
  // Runs it as runProgram does; the tree's own set-up failures give status 125.
  [[nodiscard]] ProgramRun run(const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment = {},
                               std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

 private:
  void copyEntry(const std::filesystem::path& inside) const;

  TempDir dir_;
};

}  // namespace zanto::testing
