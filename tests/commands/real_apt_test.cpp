// The two patch kinds against the machine's own apt and dpkg. Each test runs
// on a package root (package_root.h) that hides the machine's sources and
// lists and offers two packages of our own from local repositories: nothing
// is fetched from anywhere and the machine's packages stay as they were.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "commands/dispatcher.h"
#include "host/software.h"
#include "support/file_setup.h"
#include "support/http_peer.h"
#include "support/package_root.h"
#include "support/private_mounts.h"
#include "support/program_run.h"
#include "support/read_back.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::writeFile;

const Patch securityUpdate{"zanto-probe-a", "zanto-probe-a 1.1", "Importante", "Pacchetto"};
const Patch plainUpdate{"zanto-probe-b", "zanto-probe-b 1.1", "Normale", "Pacchetto"};
constexpr std::string_view conffile = "/etc/zanto-probe-a.conf";
constexpr std::string_view administratorsSetting = "setting=changed by hand\n";

// Runs a tool that builds the test's machine and gives its standard output;
// a tool that fails stops the test with what it said.
std::string tool(const std::vector<std::string>& argv) {
  const auto run = testing::runProgram(argv);
  if (run.status != 0) throw std::runtime_error(argv.front() + " failed: " + run.out + run.err);
  return run.out;
}

std::string installedVersion(const std::string& package) {
  return tool({"dpkg-query", "-W", "-f=${Version}", package});
}

CommandResult run(std::string kind, const CommandLimits& limits = {}) {
  return execute(Command{7, std::move(kind), "", ""}, limits);
}

// A machine with zanto-probe-a and zanto-probe-b 1.0 installed, a's conffile
// changed by its administrator, and 1.1 of each on offer: a from a security
// suite, b from an ordinary one, each a flat repository of its own.
class RealApt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::inPrivateMountNamespace()) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to cover the machine's packages with overlays";
      EXPECT_EQ(testing::runAgainInPrivateMountNamespace(), 0);
      return;
    }
    machine_.emplace();
    fs::remove("/etc/apt/sources.list");
    for (const auto* hidden : {"/etc/apt/sources.list.d", "/var/lib/apt/lists"})
      for (const auto& entry : fs::directory_iterator(hidden)) fs::remove_all(entry.path());

    tool({"dpkg", "-i", package("zanto-probe-a", "1.0", conffile), package("zanto-probe-b", "1.0")});
    writeFile(conffile, administratorsSetting);
    writeFile("/etc/apt/sources.list.d/zanto-probes.list",
              publish("stable-security", package("zanto-probe-a", "1.1", conffile)) +
                  publish("stable-updates", package("zanto-probe-b", "1.1")));
  }

  // True in the first run, which has only started the test again in its
  // own namespace.
  [[nodiscard]] bool firstRun() const { return !machine_; }

  [[nodiscard]] fs::path repository(std::string_view suite) const { return machine_->scratch() / suite; }
  // apt's line for the flat repository in `dir`.
  static std::string source(const fs::path& dir) {
    return "deb [trusted=yes] file:" + dir.string() + " ./\n";
  }

 private:
  // The .deb of `name` at `version`: a file under /usr/share/<name>/ and,
  // when given, a conffile there whose text names the version.
  [[nodiscard]] std::string package(const std::string& name, const std::string& version,
                                    std::string_view conffileAt = {}) const {
    const fs::path tree = machine_->scratch() / "trees" / (name + "_" + version);
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share" / name);
    writeFile(tree / "usr/share" / name / "version", version + "\n");
    writeFile(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: all\nMaintainer: Zanto <tests@zanto.invalid>\n"
                                           "Description: probe of the patch tests\n");
    if (!conffileAt.empty()) {
      const fs::path file = tree / fs::path(conffileAt).relative_path();
      fs::create_directories(file.parent_path());
      writeFile(file, "setting=" + version + "\n");
      writeFile(tree / "DEBIAN/conffiles", std::string(conffileAt) + "\n");
    }
    const fs::path deb = machine_->scratch() / (name + "_" + version + "_all.deb");
    tool({"dpkg-deb", "--root-owner-group", "--build", tree, deb});
    return deb;
  }

  // A flat repository of its own for `deb`, whose Release names `suite`
  // (apt shows the suite beside the package), and its line for apt's sources.
  [[nodiscard]] std::string publish(std::string_view suite, const fs::path& deb) const {
    const fs::path dir = repository(suite);
    fs::create_directories(dir);
    fs::copy_file(deb, dir / deb.filename());
    // Filename: must be relative to the repository, so the index is made from inside it.
    writeFile(dir / "Packages", tool({"sh", "-c", "cd \"$1\" && exec dpkg-scanpackages .", "sh", dir}));
    // apt takes only the indexes whose hash the Release gives, and warns of a Release without a date.
    const std::string sum = tool({"sha256sum", dir / "Packages"}).substr(0, 64);
    writeFile(dir / "Release", "Suite: " + std::string(suite) +
                                   "\nDate: Thu, 01 Jan 2026 00:00:00 UTC\nSHA256:\n " + sum + " " +
                                   std::to_string(fs::file_size(dir / "Packages")) + " Packages\n");
    return source(dir);
  }

  std::optional<testing::PackageRoot> machine_;
};

TEST_F(RealApt, ScanListsBothUpdatesWithTheSecurityOneImportant) {
  if (firstRun()) return;
  const auto scan = run("patch_scan");
  EXPECT_EQ(scan.output, "2 aggiornamenti disponibili");
  EXPECT_EQ(scan.exitCode, 0);
  EXPECT_EQ(scan.patches, (std::vector<Patch>{securityUpdate, plainUpdate}));
}

TEST_F(RealApt, InstallUpgradesBothKeepsTheChangedConffileAndLeavesNothingPending) {
  if (firstRun()) return;
  ASSERT_EQ(run("patch_scan").patches->size(), 2U);  // the index the upgrade reads

  const auto install = run("patch_install");
  EXPECT_EQ(install.exitCode, 0) << install.output;
  EXPECT_THAT(install.output, EndsWith("\n0 aggiornamenti disponibili"));
  ASSERT_TRUE(install.patches);
  EXPECT_THAT(*install.patches, IsEmpty());

  EXPECT_EQ(installedVersion("zanto-probe-a"), "1.1");
  EXPECT_EQ(installedVersion("zanto-probe-b"), "1.1");
  EXPECT_EQ(testing::readText(conffile), administratorsSetting);
  EXPECT_EQ(testing::readText(std::string(conffile) + ".dpkg-dist"), "setting=1.1\n");
  const auto software = zanto::software();
  ASSERT_TRUE(software);
  EXPECT_THAT(*software, Contains(SoftwareEntry{"zanto-probe-a", "1.1"}));
  EXPECT_THAT(*software, Contains(SoftwareEntry{"zanto-probe-b", "1.1"}));
}

// The security repository served over http by a mirror of the test's own,
// which then goes away: apt cannot connect and keeps the index of the last
// refresh. (A file: repository whose directory is gone counts as one that no
// longer has a Release file, whose index some apt runs then drop.)
TEST_F(RealApt, ScanOfAnUnreachableMirrorListsWhatTheCachedIndexOffers) {
  if (firstRun()) return;
  const fs::path served = repository("stable-security");
  auto mirror = std::make_optional<testing::HttpPeer>([&](const testing::PeerRequest& request) {
    const fs::path file = served / fs::path(request.target).relative_path();
    if (request.target.find("..") != std::string::npos || !fs::is_regular_file(file)) {
      testing::PeerReply missing = testing::PeerReply::ok("");
      missing.status = 404;
      missing.reason = "Not Found";
      return missing;
    }
    return testing::PeerReply::ok(testing::readText(file));
  });
  writeFile("/etc/apt/sources.list.d/zanto-probes.list",
            "deb [trusted=yes] " + mirror->url("/") + " ./\n" + source(repository("stable-updates")));
  ASSERT_EQ(run("patch_scan").patches->size(), 2U);
  mirror.reset();

  CommandLimits limits;
  limits.indexRefresh = 30s;
  const auto start = std::chrono::steady_clock::now();
  const auto scan = run("patch_scan", limits);
  // apt-get gave up at once, long before the limit would have stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.indexRefresh);
  EXPECT_EQ(scan.output, "2 aggiornamenti disponibili");
  EXPECT_EQ(scan.exitCode, 0);
  EXPECT_EQ(scan.patches, (std::vector<Patch>{securityUpdate, plainUpdate}));
}

// A sources list that apt cannot read fails the refresh and the listing
// alike: the scan says that the listing failed, with apt's first error,
// instead of reporting a machine with nothing to update.
TEST_F(RealApt, ScanWhoseListingFailsSaysSoWithAptsError) {
  if (firstRun()) return;
  writeFile("/etc/apt/sources.list.d/zanto-broken.list", "not a source line\n");
  const auto scan = run("patch_scan");
  EXPECT_THAT(
      scan.output,
      StartsWith("elenco degli aggiornamenti non riuscito (apt list: stato 100); 0 aggiornamenti letti "
                 "prima dell'errore: E: Type 'not' is not known on line 1 in source list "
                 "/etc/apt/sources.list.d/zanto-broken.list"));
  EXPECT_EQ(scan.output.find('\n'), std::string::npos);
  EXPECT_EQ(scan.exitCode, 1);
  ASSERT_TRUE(scan.patches);
  EXPECT_THAT(*scan.patches, IsEmpty());
}

TEST_F(RealApt, InstallLeavesAHeldPackageAndShowsWhatAptSaidOfIt) {
  if (firstRun()) return;
  ASSERT_EQ(run("patch_scan").patches->size(), 2U);
  tool({"apt-mark", "hold", "zanto-probe-b"});

  const auto install = run("patch_install");
  EXPECT_EQ(install.exitCode, 0) << install.output;
  EXPECT_THAT(install.output, HasSubstr("The following packages have been kept back:\n  zanto-probe-b\n"));
  // apt still lists a held package among the upgradable ones.
  EXPECT_THAT(install.output, EndsWith("\n1 aggiornamenti disponibili"));
  EXPECT_EQ(install.patches, std::vector<Patch>{plainUpdate});
  EXPECT_EQ(installedVersion("zanto-probe-a"), "1.1");
  EXPECT_EQ(installedVersion("zanto-probe-b"), "1.0");
}

TEST_F(RealApt, InstallWhileAnotherProcessHoldsTheDpkgLockReturnsAptsErrorAtOnce) {
  if (firstRun()) return;
  ASSERT_EQ(run("patch_scan").patches->size(), 2U);
  // dpkg's frontend lock is an fcntl lock, which flock(1) would not take:
  // held here, it belongs to another process than the apt-get the agent starts.
  const UniqueFd lock(::open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock.get(), F_SETLK, &whole), 0) << std::generic_category().message(errno);

  CommandLimits limits;
  limits.upgrade = 30s;
  const auto install = run("patch_install", limits);
  EXPECT_EQ(install.exitCode, 100) << install.output;  // not 124: apt does not wait for the lock
  EXPECT_THAT(install.output,
              HasSubstr("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process " +
                        std::to_string(::getpid())));
  EXPECT_THAT(install.output, EndsWith("\n2 aggiornamenti disponibili"));
  EXPECT_EQ(install.patches, (std::vector<Patch>{securityUpdate, plainUpdate}));
  EXPECT_EQ(installedVersion("zanto-probe-a"), "1.0");
}

}  // namespace
}  // namespace zanto
