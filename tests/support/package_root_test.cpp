#include "support/package_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/private_mounts.h"
#include "support/read_back.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

TEST(PackageRoot, RefusesToCoverTheMachineOutsideAPrivateNamespace) {
  if (inPrivateMountNamespace()) GTEST_SKIP() << "only the first run is outside";
  EXPECT_THROW(PackageRoot{}, std::runtime_error);
}

// What a test changes in the places lasts while the root does, and neither
// the rest of the namespace nor the machine (the first run, outside) sees it.
TEST(PackageRoot, KeepsEveryChangeOffTheMachine) {
  if (!inPrivateMountNamespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_EQ(runAgainInPrivateMountNamespace(), 0);
    EXPECT_FALSE(fs::exists("/etc/zanto-package-root-probe"));
    EXPECT_FALSE(fs::exists("/var/lib/zanto-package-root-probe"));
    return;
  }
  const fs::path sources = "/etc/apt/sources.list.d";
  const bool hadSources = fs::exists(sources);
  {
    PackageRoot machine;
    for (const auto* path : {"/etc/zanto-package-root-probe", "/var/lib/zanto-package-root-probe"}) {
      std::ofstream(path) << "x";
      EXPECT_EQ(readText(path), "x") << path;
    }
    fs::remove_all(sources);
    EXPECT_FALSE(fs::exists(sources));
    EXPECT_TRUE(fs::is_directory(machine.scratch()));
  }
  EXPECT_FALSE(fs::exists("/etc/zanto-package-root-probe"));
  EXPECT_FALSE(fs::exists("/var/lib/zanto-package-root-probe"));
  EXPECT_EQ(fs::exists(sources), hadSources);
}

}  // namespace
}  // namespace zanto::testing
