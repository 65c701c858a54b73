// The patch commands and the software list against Debian's own dnf and rpm,
// on a package root whose rpm database holds 1.0 of two probe packages and
// whose only repository, a local one made here, offers 1.1. The agent finds
// dnf and rpm and nothing else on its PATH, so it takes their branches, and
// nothing is ever fetched from the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "exec/environment.h"
#include "exec/program_lookup.h"
#include "host/inventory.h"
#include "support/file_setup.h"
#include "support/package_root.h"
#include "support/private_mounts.h"
#include "support/program_run.h"

namespace zanto {

// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(const Patch& patch, std::ostream* out) {
  *out << '{' << patch.ref << '|' << patch.title << '|' << patch.severity << '|' << patch.category << '}';
}
// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(const SoftwareEntry& entry, std::ostream* out) { *out << entry.name << '\t' << entry.version; }

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

// rpmbuild comes with Debian's rpm, createrepo_c with createrepo-c.
constexpr std::string_view machineTools[] = {"dnf", "rpm", "rpmbuild", "createrepo_c"};
// All that the agent finds on its PATH: no apt-get, no dpkg-query.
constexpr std::string_view agentTools[] = {"dnf", "rpm"};

constexpr std::string_view repository = "zanto-probe";

Patch offered(const std::string& ref, const std::string& version) {
  return {ref, ref + " " + version, "Normale", "Pacchetto"};
}

class RealDnf : public ::testing::Test {
 protected:
  // The first run only starts the second, in a mount namespace of its own,
  // which builds the machine and runs the test body.
  void SetUp() override {
    if (!testing::inPrivateMountNamespace()) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the package root";
      for (const auto tool : machineTools) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
      }
      EXPECT_EQ(testing::runAgainInPrivateMountNamespace(), 0);
      return;
    }
    machine_.emplace();
    // Debian's rpm keeps its database in the caller's home (~/.rpmdb), which
    // is not one of the root's places: here it lies where an rpm-based
    // distribution has it, for rpm and for dnf's librpm alike.
    fs::create_directories("/etc/rpm");
    testing::writeFile("/etc/rpm/macros", "%_dbpath /var/lib/rpm\n");
    // dnf knows no repository but the local one, and a repository it cannot
    // read fails the run rather than offering nothing.
    fs::remove_all("/etc/yum.repos.d");
    fs::create_directories("/etc/yum.repos.d");
    testing::writeFile("/etc/dnf/dnf.conf",
                       "[main]\ngpgcheck=0\nreposdir=/etc/yum.repos.d\nskip_if_unavailable=0\n");
    testing::writeFile("/etc/yum.repos.d/zanto-probe.repo",
                       "[" + std::string(repository) + "]\nname=zanto probe\nbaseurl=file://" +
                           repo().string() + "\ngpgcheck=0\nenabled=1\n");
    fs::create_directories(repo());
    const fs::path bin = machine_->scratch() / "bin";
    fs::create_directories(bin);
    for (const auto tool : agentTools) {
      const auto target = lookPath(tool);
      ASSERT_TRUE(target) << target.error().message;
      fs::create_symlink(target.value(), bin / tool);
    }
    setEnvironmentVariable("PATH", bin.string());
    ASSERT_FALSE(onPath("apt-get"));
    ASSERT_FALSE(onPath("dpkg-query"));

    for (const auto* name : {"zanto-probe-a", "zanto-probe-b"}) {
      ASSERT_NO_FATAL_FAILURE(install(name, "1.0"));
      ASSERT_NO_FATAL_FAILURE(offer(name, "1.1"));
    }
  }

  static bool inMachine() { return testing::inPrivateMountNamespace(); }

  [[nodiscard]] fs::path repo() const { return machine_->scratch() / "repo"; }

  // Builds the noarch package `name`-`version`-1, which holds no file, with
  // `tags` as further header lines ("Obsoletes: ..."), and gives its path.
  fs::path build(const std::string& name, const std::string& version, const std::string& tags = "") {
    const fs::path top = machine_->scratch() / "build";
    const fs::path recipe = machine_->scratch() / (name + "-" + version + ".rpmrecipe");
    testing::writeFile(recipe, "Name: " + name + "\nVersion: " + version +
                                 "\nRelease: 1\nSummary: probe\nLicense: none\nBuildArch: noarch\n" + tags +
                                 "\n%description\nprobe\n%files\n");
    run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top.string(), recipe.string()});
    return top / "RPMS" / "noarch" / (name + "-" + version + "-1.noarch.rpm");
  }
  void install(const std::string& name, const std::string& version, const std::string& tags = "") {
    run({"rpm", "-i", build(name, version, tags).string()});
  }
  void offer(const std::string& name, const std::string& version, const std::string& tags = "") {
    const auto file = build(name, version, tags);
    fs::copy_file(file, repo() / file.filename());
  }
  // Writes the repository's metadata for the packages offered so far.
  void publish() { run({"createrepo_c", "--quiet", repo().string()}); }

  // A machine tool, looked up on the test's own PATH, that must succeed.
  static void run(const std::vector<std::string>& argv) {
    testing::RunOptions options;
    options.deadline = std::chrono::minutes(2);
    const auto result = testing::runProgram(argv, options);
    ASSERT_EQ(result.status, 0) << ::testing::PrintToString(argv) << "\n" << result.out << result.err;
  }
  static std::string installed(const std::string& name) {
    return testing::runProgram({"rpm", "-q", name}).out;
  }

  static CommandResult agent(std::string kind) { return execute(Command{7, std::move(kind), "sh", ""}); }

 private:
  std::optional<testing::PackageRoot> machine_;
};

TEST_F(RealDnf, ScanListsEveryPendingUpdateByNameAndArchitectureAndChangesNothing) {
  if (!inMachine()) return;
  ASSERT_NO_FATAL_FAILURE(publish());
  const auto scan = agent("patch_scan");
  EXPECT_EQ(scan.id, 7);
  EXPECT_EQ(scan.output, "2 aggiornamenti disponibili");
  EXPECT_EQ(scan.exitCode, 0);  // not dnf's 100 for "updates pending"
  EXPECT_THAT(scan.patches, Optional(ElementsAre(offered("zanto-probe-a.noarch", "1.1-1"),
                                                 offered("zanto-probe-b.noarch", "1.1-1"))));
  EXPECT_EQ(installed("zanto-probe-a"), "zanto-probe-a-1.0-1.noarch\n");
  EXPECT_EQ(installed("zanto-probe-b"), "zanto-probe-b-1.0-1.noarch\n");
}

TEST_F(RealDnf, InstallUpgradesEveryPackageThenFindsNothingPending) {
  if (!inMachine()) return;
  ASSERT_NO_FATAL_FAILURE(publish());
  const auto install = agent("patch_install");
  EXPECT_EQ(install.exitCode, 0) << install.output;
  EXPECT_THAT(install.output, HasSubstr("Complete!"));
  EXPECT_THAT(install.output, EndsWith("\n0 aggiornamenti disponibili"));
  EXPECT_THAT(install.patches, Optional(IsEmpty()));
  EXPECT_EQ(installed("zanto-probe-a"), "zanto-probe-a-1.1-1.noarch\n");
  EXPECT_EQ(installed("zanto-probe-b"), "zanto-probe-b-1.1-1.noarch\n");

  // The rpm database holds nothing but the probes: a list of exactly these
  // comes from rpm, not from the machine's dpkg.
  EXPECT_THAT(collectInventory().software,
              Optional(UnorderedElementsAre(SoftwareEntry{"zanto-probe-a", "1.1-1"},
                                            SoftwareEntry{"zanto-probe-b", "1.1-1"})));
}

// dnf lists a package that obsoletes an installed one under "Obsoleting
// Packages", with the installed one indented below it: the upgrade installs
// the first and removes the second, which is no update on offer.
TEST_F(RealDnf, ScanListsAnObsoletingPackageButNotTheOneItReplaces) {
  if (!inMachine()) return;
  ASSERT_NO_FATAL_FAILURE(install("zanto-probe-old", "1.0"));
  ASSERT_NO_FATAL_FAILURE(offer("zanto-probe-new", "1.1", "Obsoletes: zanto-probe-old < 1.1"));
  ASSERT_NO_FATAL_FAILURE(publish());
  const auto scan = agent("patch_scan");
  EXPECT_EQ(scan.output, "3 aggiornamenti disponibili");
  EXPECT_THAT(scan.patches, Optional(ElementsAre(offered("zanto-probe-a.noarch", "1.1-1"),
                                                 offered("zanto-probe-b.noarch", "1.1-1"),
                                                 offered("zanto-probe-new.noarch", "1.1-1"))));

  const auto install = agent("patch_install");
  EXPECT_EQ(install.exitCode, 0) << install.output;
  EXPECT_THAT(install.output, EndsWith("\n0 aggiornamenti disponibili"));
  EXPECT_THAT(collectInventory().software,
              Optional(UnorderedElementsAre(SoftwareEntry{"zanto-probe-a", "1.1-1"},
                                            SoftwareEntry{"zanto-probe-b", "1.1-1"},
                                            SoftwareEntry{"zanto-probe-new", "1.1-1"})));
}

}  // namespace
}  // namespace zanto
