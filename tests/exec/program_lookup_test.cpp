/*
 * Checks how a program name becomes the path of an executable file, and which message and error
 * kind a failed search gives. Most tests share a fixture tree in which several directories hold an
 * entry called tool, each usable or unusable in its own way, and pass findExecutable a search path
 * built from them. One test goes through lookPath and onPath, which take no search path, and the
 * last searches a mounted overlay.
 */
#include "exec/program_lookup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_tools.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

// a/tool is a directory, b/tool cannot be executed, c/tool and d/tool can,
// e/tool is a link to c/tool.
class ProgramLookup : public ::testing::Test {
 protected:
  ProgramLookup() {
    fs::create_directories(tools_.toolDirectory() / "a/tool");
    tools_.file("b/tool", "#!/bin/sh\n", 0644);
    tools_.file("c/tool", "#!/bin/sh\n", 0755);
    tools_.file("d/tool", "#!/bin/sh\n", 0700);
    fs::create_directories(tools_.toolDirectory() / "e");
    fs::create_symlink(tools_.toolDirectory() / "c/tool", tools_.toolDirectory() / "e/tool");
  }

  std::string at(std::string_view name) const { return (tools_.toolDirectory() / name).string(); }

  testing::FakeTools tools_;
};

std::string notFound(std::string_view name) {
  return "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
}

TEST_F(ProgramLookup, TakesTheFirstExecutableFileOnThePath) {
  struct Case {
    std::string program;
    std::optional<std::string> searchPath;
    std::string found;  // empty: not found
  };
  // Computed against the current directory, so this entry really does lead to c/tool. The search
  // that uses it fails because the entry is relative, not because nothing is there.
  const std::string relative = fs::relative(tools_.toolDirectory() / "c").string();
  // In the first case the directory a/tool and the non-executable b/tool are passed over and the
  // search goes on to c/tool. Swapping c and d in the second shows that order decides, not the
  // name of the directory.
  const std::vector<Case> cases = {
      {"tool", at("a") + ":" + at("b") + ":" + at("c"), at("c/tool")},
      {"tool", at("d") + ":" + at("c"), at("d/tool")},
      {"tool", at("e"), at("e/tool")},
      {"tool", "::" + at("c") + ":", at("c/tool")},
      {"tool", at("a") + ":" + at("b"), ""},
      {"tool", relative, ""},  // only absolute entries count
      {"tool", "", ""},
      {"tool", std::nullopt, ""},
      {"", at("c"), ""},
      {"none", at("c"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.searchPath.value_or("(unset)"));
    const auto result = findExecutable(c.program, c.searchPath);
    if (c.found.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, notFound(c.program));
      EXPECT_EQ(result.error().kind, ErrorKind::notFound);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result.value(), c.found);
    }
  }
}

TEST_F(ProgramLookup, EmptyEntryDoesNotMeanTheWorkingDirectory) {
  std::string emptyFirst = ":";  // built by append: GCC 12 warns falsely on ":" + string at -O3
  // The search path is now an empty entry followed by a, whose tool is a directory, so no entry
  // offers a program.
  emptyFirst += at("a");
  const auto before = fs::current_path();
  // The working directory holds an executable tool, so reading the empty entry or "." as the
  // working directory would find it. The change affects the whole process, which is why it is
  // undone before the results are checked.
  fs::current_path(tools_.toolDirectory() / "c");
  const auto result = findExecutable("tool", emptyFirst);
  const auto dotResult = findExecutable("tool", ".");
  fs::current_path(before);
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(dotResult.ok());
}

TEST_F(ProgramLookup, UsesANameWithASlashAsThePath) {
  struct Case {
    std::string program;
    std::string error;  // empty: found as given
    ErrorKind kind = ErrorKind::other;
  };
  const std::vector<Case> cases = {
      {at("c/tool"), ""},
      {at("e/tool"), ""},
      {at("a/tool"), "exec: \"" + at("a/tool") + "\": Is a directory", ErrorKind::io},
      {at("b/tool"), "exec: \"" + at("b/tool") + "\": Permission denied", ErrorKind::permission},
      {at("none"), "exec: \"" + at("none") + "\": No such file or directory", ErrorKind::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The search path offers an executable d/tool, yet a name with a slash neither falls back to
    // it nor hides its own error.
    const auto result = findExecutable(c.program, at("d"));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      // The path comes back as given: e/tool stays e/tool and is not resolved to c/tool.
      EXPECT_EQ(result.value(), c.program);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().kind, c.kind);
    }
  }
}

TEST_F(ProgramLookup, LookPathFollowsThePathThatProgramsReceive) {
  // The fixture's directory is on the PATH kept for started programs, not on the one getenv
  // returns, so a lookup through getenv would miss this file.
  tools_.file("zanto-lookup-probe", "#!/bin/sh\n", 0755);
  EXPECT_TRUE(onPath("zanto-lookup-probe"));
  EXPECT_EQ(lookPath("zanto-lookup-probe").value(), at("zanto-lookup-probe"));
  EXPECT_FALSE(onPath("zanto-no-such-program"));
  EXPECT_EQ(lookPath("zanto-no-such-program").error().message, notFound("zanto-no-such-program"));
}

// An overlay with xino=on numbers the files of its lower layer with the
// layer in the high bits, above 2^63: built without 64-bit inode numbers, a
// 32-bit agent cannot stat them and finds no program there. Root file
// systems on overlays (containers) and XFS give such numbers.
TEST(ProgramLookupOnAnOverlay, FindsAProgramWhoseInodeNumberNeedsMoreThan32Bits) {
  // The first pass only starts the test again and expects 0 from it; the mounts below are made in
  // the second pass, where this condition is false.
  if (!testing::inPrivateMountNamespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
    EXPECT_EQ(testing::runAgainInPrivateMountNamespace(), 0);
    return;
  }
  const testing::TempDir dir;
  const fs::path lower = dir.path() / "lower", layer = dir.path() / "layer", merged = dir.path() / "merged";
  for (const auto& d : {lower, layer, merged}) fs::create_directories(d);
  ASSERT_EQ(::mount("zanto-layer", layer.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  // Made after the tmpfs is mounted, which would otherwise hide them. Overlayfs needs upper and
  // work on the same file system.
  fs::create_directories(layer / "upper");
  fs::create_directories(layer / "work");
  std::ofstream(lower / "zanto-probe") << "#!/bin/sh\n";
  fs::permissions(lower / "zanto-probe", fs::perms(0755));
  const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (layer / "upper").string() +
                              ",workdir=" + (layer / "work").string() + ",xino=on";
  ASSERT_EQ(::mount("zanto-overlay", merged.c_str(), "overlay", 0, options.c_str()), 0)
      << std::strerror(errno);

  struct stat status {};
  ASSERT_EQ(::stat((merged / "zanto-probe").c_str(), &status), 0) << std::strerror(errno);
  // Guards the premise: with an inode number that fits in 32 bits, the lookup below would succeed
  // without testing anything.
  ASSERT_GT(static_cast<std::uint64_t>(status.st_ino), std::uint64_t{1} << 32)
      << "this overlay gave a small inode number";
  const auto found = findExecutable("zanto-probe", merged.string());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found.value(), (merged / "zanto-probe").string());
}

}  // namespace
}  // namespace zanto
