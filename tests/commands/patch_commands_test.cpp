// The two patch kinds end to end through execute, with stand-in package
// managers on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"
#include "commands/dispatcher.h"
#include "exec/environment.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view aptListing =
    "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n"
    "Listing...\n"
    "libssl3/stable-security 3.0.15-1~deb12u1 amd64 [upgradable from: 3.0.14-1~deb12u2]\n"
    "tzdata/stable-updates 2024b-0+deb12u1 all [upgradable from: 2024a-0+deb12u1]\n";
const std::vector<Patch> aptPatches = {
    {"libssl3", "libssl3 3.0.15-1~deb12u1", "Importante", "Pacchetto"},
    {"tzdata", "tzdata 2024b-0+deb12u1", "Normale", "Pacchetto"},
};
constexpr std::string_view dnfListing = "\nkernel.x86_64  5.14.0-427.el9  baseos\n";
const std::vector<Patch> dnfPatches = {
    {"kernel.x86_64", "kernel.x86_64 5.14.0-427.el9", "Normale", "Pacchetto"}};

constexpr std::size_t resultTail = 60000;  // the bytes of a program's text that a result keeps

constexpr std::string_view aptUpgrade = "apt-get [-y] [-o] [Dpkg::Options::=--force-confold] [upgrade]";
constexpr std::string_view aptUpdate = "apt-get [update] [-qq]";
constexpr std::string_view aptList = "apt [list] [--upgradable]";

class PatchCommands : public testing::FakeToolsTest {
 protected:
  // apt-get answers "update" with `update` and anything else with `upgrade`.
  void addAptGet(std::string_view update, std::string_view upgrade) {
    addScript("apt-get", "if [ \"$1\" = update ]; then " + std::string(update) + "; else " +
                             std::string(upgrade) + "; fi");
  }
  static CommandResult run(std::string kind, const CommandLimits& limits = {}) {
    return execute(Command{5, std::move(kind), "sh", "echo unused"}, limits);
  }
};

TEST_F(PatchCommands, AptScanRefreshesThenListsTheUpgradablePackages) {
  addAptGet("echo 'E: Could not get lock'; exit 100", "exit 0");
  addTool("apt", aptListing);
  addTool("dnf");  // apt-get comes first
  const auto result = run("patch_scan");
  EXPECT_EQ(result.id, 5);
  EXPECT_EQ(result.output, "2 aggiornamenti disponibili");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.patches, aptPatches);
  EXPECT_THAT(calls(), ElementsAre(aptUpdate, aptList));
}

TEST_F(PatchCommands, DnfScanReadsCheckUpdateWithUpdatesPending) {
  addTool("dnf", dnfListing, 100);
  const auto result = run("patch_scan");
  EXPECT_EQ(result.output, "1 aggiornamenti disponibili");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.patches, dnfPatches);
  EXPECT_THAT(calls(), ElementsAre("dnf [-q] [check-update]"));
}

// A listing that fails, by its own status or by its time limit, fails the
// scan: exit code 1, the entries read before it failed, and a summary that
// names the program, how it ended, the count and the program's last words.
// A listing that ends well keeps the plain summary.
TEST_F(PatchCommands, AFailedListingFailsTheScanAndKeepsWhatWasRead) {
  const std::string lockError =
      "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)";
  const std::string failed = "elenco degli aggiornamenti non riuscito ";
  const Patch libssl{"libssl3", "libssl3 3.0.15-1~deb12u1", "Importante", "Pacchetto"};
  const Patch kernel{"kernel.x86_64", "kernel.x86_64 5.14", "Normale", "Pacchetto"};
  struct Case {
    std::string name;
    std::string manager;  // apt or dnf
    std::string listing;  // the listing program's sh body; none: it is not there
    std::vector<Patch> patches;
    std::string summary;
    std::int32_t exitCode;
    std::string logged;  // the log's one line, without its stamp; empty: none
  };
  const std::vector<Case> cases = {
      {"apt list exits 100 after its own error",
       "apt",
       "printf '%s\\n' 'WARNING: apt does not have a stable CLI interface.' '" + lockError +
           "' 'W: Unable to read /etc/apt/preferences.d/ - DirectoryExists (2: No such file or directory)' "
           "'Listing...' 'libssl3/stable-security 3.0.15-1~deb12u1 amd64'; exit 100",
       {libssl},
       failed + "(apt list: stato 100); 1 aggiornamenti letti prima dell'errore: " + lockError,
       1,
       ""},
      {"apt list not there",
       "apt",
       "",
       {},
       failed +
           "(apt list: stato 1); 0 aggiornamenti letti prima dell'errore: exec: \"apt\": executable file "
           "not found in $PATH",
       1,
       ""},
      {"apt list hangs after two packages", "apt",
       "printf '%s' '" + std::string(aptListing) + "'; exec /bin/sleep 30", aptPatches,
       failed + "(apt list: interrotto dopo 300 ms); 2 aggiornamenti letti prima dell'errore", 1,
       "elenco di apt interrotto dopo 300 ms: tenute 5 righe"},
      {"apt list killed by a signal",
       "apt",
       "echo 'tzdata/stable-updates 2024b all'; kill -9 $$",
       {{"tzdata", "tzdata 2024b", "Normale", "Pacchetto"}},
       failed + "(apt list: terminato da un segnale); 1 aggiornamenti letti prima dell'errore",
       1,
       ""},
      {"apt list lists", "apt", "printf '%s' '" + std::string(aptListing) + "'", aptPatches,
       "2 aggiornamenti disponibili", 0, ""},
      {"dnf check-update exits 1 after one package",
       "dnf",
       "printf 'kernel.x86_64 5.14 baseos\\nError: Failed to download metadata for repo baseos\\n'; exit 1",
       {kernel},
       failed + "(dnf check-update: stato 1); 1 aggiornamenti letti prima dell'errore: Error: Failed to "
                "download metadata for repo baseos",
       1,
       ""},
      {"dnf check-update hangs after one package",
       "dnf",
       "printf 'kernel.x86_64 5.14 baseos\\n'; exec /bin/sleep 30",
       {kernel},
       failed + "(dnf check-update: interrotto dopo 300 ms); 1 aggiornamenti letti prima dell'errore",
       1,
       "elenco di dnf interrotto dopo 300 ms: tenute 1 righe"},
      {"dnf check-update with updates pending",
       "dnf",
       "printf 'kernel.x86_64 5.14 baseos\\n'; exit 100",
       {kernel},
       "1 aggiornamenti disponibili",
       0,
       ""},
      {"dnf check-update with none", "dnf", "exit 0", {}, "0 aggiornamenti disponibili", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTools tools(testing::FakeTools::RealPrograms::hidden);  // this manager alone on PATH
    if (c.manager == "apt") tools.addTool("apt-get");
    if (!c.listing.empty()) tools.script(c.manager, c.listing);
    CommandLimits limits;
    limits.aptListing = 300ms;
    limits.indexRefresh = 300ms;
    testing::LogCapture log;
    const auto result = run("patch_scan", limits);
    EXPECT_EQ(result.output, c.summary);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.patches, c.patches);
    const auto logged = log.finish();
    // The dispatcher's own line comes first.
    const auto lines = splitLines(logged);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), EndsWith("comando 5: patch_scan"));
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), 2U);  // and the final line feed's empty line
    } else {
      ASSERT_EQ(lines.size(), 3U);
      EXPECT_THAT(lines[1], EndsWith(" " + c.logged));
    }
  }
}

// However many updates a listing offers, a scan lists the first ones up to
// its bound and logs once how many more there were.
TEST_F(PatchCommands, AScanListsNoMoreThanItsBound) {
  struct Case {
    std::string manager;
    std::string line;  // "$i" standing for the line's number
    std::string ref;   // each entry's, "$i" alike
  };
  const std::vector<Case> cases = {
      {"apt", "zanto-package-$i/stable 1.$i amd64", "zanto-package-$i"},
      {"dnf", "zanto-package-$i.x86_64 1.$i baseos", "zanto-package-$i.x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager);
    testing::FakeTools tools(testing::FakeTools::RealPrograms::hidden);
    if (c.manager == "apt") tools.addTool("apt-get");
    tools.script(c.manager, testing::numberedLines(c.line, 50) + (c.manager == "dnf" ? "; exit 100" : ""));
    CommandLimits limits;
    limits.patches = 3;
    testing::LogCapture log;
    const auto result = run("patch_scan", limits);
    EXPECT_EQ(result.output, "3 aggiornamenti disponibili");
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_TRUE(result.patches);
    std::vector<std::string> refs;
    for (const auto& patch : *result.patches) refs.push_back(patch.ref);
    EXPECT_THAT(refs, ElementsAre(testing::numberedLine(c.ref, 1), testing::numberedLine(c.ref, 2),
                                  testing::numberedLine(c.ref, 3)));
    const auto logged = log.finish();
    EXPECT_THAT(logged, HasSubstr(" elenco di " + c.manager + " limitato a 3 voci: scartate 47\n"));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);  // with the dispatcher's line
  }
}

// Listings of pending updates longer than the 60000 bytes that a
// command result keeps: every entry arrives, in order, the first and the
// last whole.
TEST_F(PatchCommands, LongListingsArriveWhole) {
  struct Case {
    std::string manager;
    std::string line;  // what the listing prints, "$i" standing for the line's number
    int count;
    std::string ref, version, severity;  // each entry's, "$i" alike
  };
  const std::vector<Case> cases = {
      {"apt", "zanto-package-$i/stable-security 1.$i-1~deb12u1 amd64 [upgradable from: 1.$i-0~deb12u1]", 1200,
       "zanto-package-$i", "1.$i-1~deb12u1", "Importante"},
      {"dnf", "zanto-package-$i.x86_64  2.$i-1.el9  baseos", 1500, "zanto-package-$i.x86_64", "2.$i-1.el9",
       "Normale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager);
    testing::FakeTools tools(testing::FakeTools::RealPrograms::hidden);  // this manager alone on PATH
    if (c.manager == "apt") {
      tools.addTool("apt-get");
      tools.script("apt", "echo Listing...; " + testing::numberedLines(c.line, c.count));
    } else {
      tools.script("dnf", "echo; " + testing::numberedLines(c.line, c.count) + "; exit 100");
    }
    std::vector<Patch> expected;
    std::size_t printed = 0;
    for (int i = 1; i <= c.count; ++i) {
      const auto ref = testing::numberedLine(c.ref, i);
      expected.push_back({ref, ref + " " + testing::numberedLine(c.version, i), c.severity, "Pacchetto"});
      printed += testing::numberedLine(c.line, i).size() + 1;
    }
    ASSERT_GT(printed, resultTail);

    const auto result = run("patch_scan");
    EXPECT_EQ(result.output, std::to_string(c.count) + " aggiornamenti disponibili");
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_TRUE(result.patches);
    const auto& patches = *result.patches;
    EXPECT_EQ(patches.size(), expected.size());
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.front().title, expected.front().title);
    EXPECT_EQ(patches.back().title, expected.back().title);
    EXPECT_TRUE(patches == expected);  // a thousand entries: a diff would drown the report
  }
}

// Beside the whole listing, what goes into a result still keeps the last
// 60000 bytes behind the marker: here the upgrade's text.
TEST_F(PatchCommands, AnUpgradeTextKeepsItsTailBesideTheWholeListing) {
  const std::string upgradeLine = "Setting up zanto-package-$i (1.$i-1~deb12u1) ...";
  addAptGet("exit 0", testing::numberedLines(upgradeLine, 2000));
  addScript("apt", testing::numberedLines("zanto-package-$i/stable 1.$i-1 amd64", 1500));
  std::string upgraded;
  for (int i = 1; i <= 2000; ++i) upgraded += testing::numberedLine(upgradeLine, i) + "\n";
  ASSERT_GT(upgraded.size(), resultTail);

  const auto result = run("patch_install");
  const std::string marker = "\xE2\x80\xA6(output troncato)\xE2\x80\xA6\n";
  EXPECT_TRUE(result.output ==
              marker + upgraded.substr(upgraded.size() - resultTail) + "\n1500 aggiornamenti disponibili");
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(result.patches);
  EXPECT_EQ(result.patches->size(), 1500U);
}

TEST_F(PatchCommands, AptInstallUpgradesThenScansAgain) {
  addAptGet("exit 0", "echo upgraded; exit 100");
  addTool("apt", aptListing);
  const auto result = run("patch_install");
  EXPECT_EQ(result.output, "upgraded\n\n2 aggiornamenti disponibili");
  EXPECT_EQ(result.exitCode, 100);  // the install's, not the scan's
  EXPECT_EQ(result.patches, aptPatches);
  EXPECT_THAT(calls(), ElementsAre(aptUpgrade, aptUpdate, aptList));
}

// The scan after an install reports its own failure in the text; the exit
// code stays the install's.
TEST_F(PatchCommands, InstallKeepsItsExitCodeWhenTheScanAfterItFails) {
  addAptGet("exit 0", "echo upgraded");
  addScript("apt", "echo 'E: The list of sources could not be read.'; exit 100");
  const auto result = run("patch_install");
  EXPECT_EQ(
      result.output,
      "upgraded\n\nelenco degli aggiornamenti non riuscito (apt list: stato 100); 0 aggiornamenti letti "
      "prima dell'errore: E: The list of sources could not be read.");
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(result.patches);
  EXPECT_THAT(*result.patches, IsEmpty());
}

TEST_F(PatchCommands, DnfInstallUpgradesThenScansAgain) {
  addScript("dnf", "if [ \"$1\" = -y ]; then echo Complete!; else printf '%s' '" + std::string(dnfListing) +
                       "'; exit 100; fi");
  const auto result = run("patch_install");
  EXPECT_EQ(result.output, "Complete!\n\n1 aggiornamenti disponibili");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.patches, dnfPatches);
  EXPECT_THAT(calls(), ElementsAre("dnf [-y] [upgrade]", "dnf [-q] [check-update]"));
}

TEST_F(PatchCommands, UpgradeOverItsLimitIsReportedAndTheScanStillRuns) {
  addAptGet("exit 0", "echo working; exec /bin/sleep 30");
  addTool("apt", aptListing);
  CommandLimits limits;
  limits.upgrade = 300ms;
  const auto result = run("patch_install", limits);
  EXPECT_EQ(result.output, "working\n\nTimeout: comando interrotto\n2 aggiornamenti disponibili");
  EXPECT_EQ(result.exitCode, 124);
  EXPECT_EQ(result.patches, aptPatches);
}

TEST_F(PatchCommands, WithoutAPackageManagerBothKindsSayUnsupported) {
  const auto scan = run("patch_scan");
  EXPECT_EQ(scan.output, "Gestore pacchetti non supportato");
  EXPECT_EQ(scan.exitCode, 1);
  EXPECT_EQ(json::encode(scan).value(),
            R"({"exit_code":1,"id":5,"output":"Gestore pacchetti non supportato","patches":[]})");

  const auto install = run("patch_install");
  EXPECT_EQ(install.output, "Gestore pacchetti non supportato\nGestore pacchetti non supportato");
  EXPECT_EQ(install.exitCode, 1);
  ASSERT_TRUE(install.patches);
  EXPECT_THAT(*install.patches, IsEmpty());
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(PatchCommands, AptInstallLeavesNoninteractiveFrontendForLaterPrograms) {
  addAptGet("exit 0", "echo \"frontend=${DEBIAN_FRONTEND-unset}\"");
  addTool("apt");
  addLink("sh", "/bin/sh");
  addLink("env", "/usr/bin/env");
  setEnvironmentVariable("DEBIAN_FRONTEND", "readline");  // whatever the test itself was started with
  const auto install = run("patch_install");
  EXPECT_EQ(install.output, "frontend=noninteractive\n\n0 aggiornamenti disponibili");

  const auto later = execute(Command{6, "script", "sh", "env"});
  EXPECT_THAT(later.output, ::testing::ContainsRegex("(^|\n)DEBIAN_FRONTEND=noninteractive\n"));
  EXPECT_EQ(later.exitCode, 0);
}

}  // namespace
}  // namespace zanto
