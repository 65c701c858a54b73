// A private view of the machine's fixed places for one test. The program runs
// as root in a mount namespace of its own where /etc, /usr/local/bin and
// /var/lib (the agent's state) are overlays: it sees the real content, but what it writes lands in this
// sandbox's upper directories, which the test reads afterwards; the
// machine's own files are never touched. Anything the test puts into the
// upper directories first (an existing /etc/zanto with mode 0755, an old
// unit file) is what the program finds there, and fixture files can be bound
// over any path (/proc/meminfo, /etc/os-release). Everything goes when the
// Sandbox does. Needs root: skip with `if (!Sandbox::usable()) GTEST_SKIP();`.
//
//   Sandbox box;
//   box.seedDirectory("/etc/zanto", 0755);
//   const auto run = box.run({ZANTO_AGENT_BINARY, "enroll", "--server", url, "--token", "t"});
//   EXPECT_EQ(readText(box.upper("/etc/zanto/agent.json")), "...");
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/program_run.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace zanto::testing {

class Sandbox {
 public:
  // The places covered by overlays.
  static constexpr std::string_view places[] = {"/etc", "/usr/local/bin", "/var/lib"};

  // Whether sandboxes can be made here: the test runs as root.
  static bool usable();

  // A fresh, empty sandbox in a temporary directory of its own. With `copyPlaces`, each place is a
  // full copy bound over it instead of an overlay (what happens where overlayfs is refused), so the
  // upper directories then hold everything, not only the changes.
  explicit Sandbox(bool copyPlaces = false);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Where `inside`, an absolute path under one of the places, lies in the upper directories:
  // upper("/etc/zanto/agent.json") is the file the program wrote there, if it did.
  std::filesystem::path upper(const std::filesystem::path& inside) const;

  // Puts a directory or a file with `mode` (not masked) at `inside` before the next run. Missing
  // parents are made with the mode of the real directory, or 0755 where there is none.
  void seedDirectory(const std::filesystem::path& inside, mode_t mode);
  void seedFile(const std::filesystem::path& inside, std::string_view content, mode_t mode = 0644);

  // Binds the test's `source` (a file or a directory) over `target` in every later run. `target`
  // must exist in the sandbox: seed it first when it is under a place and not on the machine.
  void bind(std::filesystem::path source, std::filesystem::path target);

  // Runs `argv` inside the sandbox, as runProgram does (the deadline covers the set-up too). The
  // sandbox's own set-up failures give status 125 with the reason on standard error.
  ProgramRun run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;

  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  void makeParents(const std::filesystem::path& inside) const;

  TempDir dir_;
  bool copyPlaces_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds_;
};

// The permission bits of a file (0 when it does not exist).
mode_t permissions(const std::filesystem::path& path);

}  // namespace zanto::testing
