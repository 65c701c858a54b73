#include "commands/patch_listing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zanto {

// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(const Patch& patch, std::ostream* out) {
  *out << '{' << patch.ref << '|' << patch.title << '|' << patch.severity << '|' << patch.category << '}';
}

namespace {

Patch normal(const std::string& ref, const std::string& version) {
  return {ref, ref + " " + version, "Normale", "Pacchetto"};
}
Patch important(const std::string& ref, const std::string& version) {
  return {ref, ref + " " + version, "Importante", "Pacchetto"};
}

struct ListingCase {
  std::string name;
  std::string listing;
  std::vector<Patch> expected;
};

TEST(AptUpgradable, ReadsPackageLinesInOrder) {
  const std::vector<ListingCase> cases = {
      {"header and two packages",
       "Listing... Done\n"
       "openssl/stable-security 3.0.15-1~deb12u1 amd64 [upgradable from: 3.0.14-1~deb12u2]\n"
       "tzdata/stable-updates 2024b-0+deb12u1 all [upgradable from: 2024a-0+deb12u1]\n",
       {important("openssl", "3.0.15-1~deb12u1"), normal("tzdata", "2024b-0+deb12u1")}},
      {"Italian header",
       "Elenco... Fatto\nbash/stable 5.2.15-2+b7 amd64 [aggiornabile da: 5.2.15-2+b2]",
       {normal("bash", "5.2.15-2+b7")}},
      {"security anywhere in the first field",
       "libc6/stable,bookworm-security 2.36-9+deb12u9 amd64\n",
       {important("libc6", "2.36-9+deb12u9")}},
      {"a suite named only security is not a security suite",
       "tools/security 1.0 all\n",
       {normal("tools", "1.0")}},
      {"security in a later field does not count",
       "vim/stable 2:9.0 amd64 [upgradable from: 1-security]\n",
       {normal("vim", "2:9.0")}},
      {"one field: title ends in a blank", "curl/stable\n", {{"curl", "curl ", "Normale", "Pacchetto"}}},
      {"lines without a slash are warnings",
       "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n"
       "\nexec: \"apt\": executable file not found in $PATH\n",
       {}},
      {"headers are matched with their letter case, untrimmed",
       " Listing/x 1\nlisting/x 2\nListing/x 3\nElenco/x 4\n",
       {normal("Listing", "1"), normal("listing", "2")}},
      {"reference is what comes before the first slash",
       "a/b/c 1\n/x 2\n",
       {normal("a", "1"), normal("", "2")}},
      {"carriage returns are white space", "zlib1g/stable 1:1.2.13\r\n", {normal("zlib1g", "1:1.2.13")}},
      {"apt's own messages are no packages, whatever they hold",
       "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\n"
       "W: Unable to read /etc/apt/preferences.d/ - DirectoryExists (2: No such file or directory)\n"
       "N: Ignoring file 'x.list~' in directory '/etc/apt/sources.list.d/'\n"
       " E: indented/x 1\n"
       "E:/x 2\n"
       "Error/x 3\n",
       {{"E:", "E: indented/x", "Normale", "Pacchetto"}, normal("Error", "3")}},
      {"timeout suffix after a package",
       "git/stable 1:2.39\nTimeout: comando interrotto",
       {normal("git", "1:2.39")}},
      {"empty listing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAptUpgradable(c.listing), c.expected) << c.name;
}

TEST(DnfCheckUpdate, ReadsThreeFieldLinesWithADottedName) {
  const std::vector<ListingCase> cases = {
      {"packages and a blank line",
       "\nkernel.x86_64    5.14.0-427.el9    baseos\nopenssl.x86_64 1:3.0.7-27.el9 baseos\n",
       {normal("kernel.x86_64", "5.14.0-427.el9"), normal("openssl.x86_64", "1:3.0.7-27.el9")}},
      {"four fields", "kernel.x86_64 5.14 baseos extra\n", {}},
      {"two fields", "kernel.x86_64 5.14\n", {}},
      {"no dot in the first field", "kernel 5.14 baseos\n", {}},
      {"obsoleting section: the obsoleting package, not the installed one it replaces",
       "Obsoleting Packages\n"
       "grub2-tools-efi.x86_64 1:2.06-95.fc38 updates\n"
       "    grub2-tools.x86_64 1:2.06-94.fc38 @updates\n",
       {normal("grub2-tools-efi.x86_64", "1:2.06-95.fc38")}},
      {"Debian's dnf 4.14, a package installed by rpm itself",
       "Obsoleting Packages\n"
       "zanto-probe-new.noarch                                            1.1-1 zanto-probe\n"
       "    zanto-probe-old.noarch                                        1.0-1 @System    \n",
       {normal("zanto-probe-new.noarch", "1.1-1")}},
      {"Debian's dnf 4.14 without a release version",
       "Unable to detect release version (use '--releasever' to specify release version)\n\n"
       "zanto-probe-a.noarch                      1.1-1                      zanto-probe\n",
       {normal("zanto-probe-a.noarch", "1.1-1")}},
      {"timeout suffix", "\nTimeout: comando interrotto", {}},
      {"not found", "\nexec: \"dnf\": executable file not found in $PATH", {}},
      {"always Normale",
       "openssl-security.x86_64 3 updates-security\n",
       {normal("openssl-security.x86_64", "3")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDnfCheckUpdate(c.listing), c.expected) << c.name;
}

// What a failed scan's summary quotes of the listing.
TEST(FailureWords, TakesTheFirstErrorElseTheLastLineThatIsNoUpdate) {
  struct Case {
    std::string name;
    std::string listing;
    bool (*listsUpdate)(std::string_view);
    std::string words;
  };
  const std::vector<Case> cases = {
      {"apt's first error, not the later ones nor its warnings",
       "WARNING: apt does not have a stable CLI interface.\n\nW: first warning\n"
       "  E: Could not open lock file /var/lib/dpkg/lock-frontend  \nE: Unable to acquire the dpkg frontend "
       "lock\n"
       "Listing...\nbash/stable 5.2 amd64\n",
       aptListsUpdate, "E: Could not open lock file /var/lib/dpkg/lock-frontend"},
      {"dnf's error", "kernel.x86_64 5.14 baseos\nError: Failed to download metadata for repo 'baseos'\n",
       dnfListsUpdate, "Error: Failed to download metadata for repo 'baseos'"},
      {"no error line: the last line that is neither a header nor an update",
       "W: a warning\nListing...\nbash/stable 5.2 amd64\n\nexec: \"apt\": executable file not found in "
       "$PATH\n"
       "tzdata/stable 2024b all\n  \n",
       aptListsUpdate, "exec: \"apt\": executable file not found in $PATH"},
      {"only updates and headers", "Listing...\nbash/stable 5.2 amd64\n", aptListsUpdate, ""},
      {"nothing", "", dnfListsUpdate, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failureWords(c.listing, c.listsUpdate), c.words) << c.name;
}

// The failed scan's summary stays one line of bounded length, whatever the
// program said.
TEST(FailedScanSummary, NamesTheListingAndQuotesItsWordsOnOneShortLine) {
  const std::string start =
      "elenco degli aggiornamenti non riuscito (apt list: stato 100); 2 aggiornamenti letti "
      "prima dell'errore";
  EXPECT_EQ(failedScanSummary("apt list", "stato 100", 2, ""), start);
  EXPECT_EQ(failedScanSummary("apt list", "stato 100", 2, "E: lock\theld\r\x1b[2J"),
            start + ": E: lock\\theld\\r\\x1b[2J");
  const std::string flood(5000, 'x');
  EXPECT_EQ(failedScanSummary("apt list", "stato 100", 2, "E: " + flood),
            start + ": E: " + flood.substr(0, 197) + "\xE2\x80\xA6");
  // A character is never cut in two.
  const std::string accents(150, 'a');
  EXPECT_EQ(
      failedScanSummary("dnf check-update", "stato 1", 0, accents + "\xC3\xA8\xC3\xA8" + accents),
      "elenco degli aggiornamenti non riuscito (dnf check-update: stato 1); 0 aggiornamenti letti prima "
      "dell'errore: " +
          accents + "\xC3\xA8\xC3\xA8" + accents.substr(0, 46) + "\xE2\x80\xA6");
}

// However long a listing, the list keeps the first entries up to its bound.
TEST(PatchListings, KeepTheFirstEntriesUpToTheirBound) {
  std::string apt = "Listing...\n";
  std::string dnf;
  for (int i = 1; i <= 5; ++i) {
    apt += "p" + std::to_string(i) + "/stable " + std::to_string(i) + " all\n";
    dnf += "p" + std::to_string(i) + ".noarch " + std::to_string(i) + " baseos\n";
  }
  EXPECT_EQ(parseAptUpgradable(apt, {"apt", 2}), (std::vector<Patch>{normal("p1", "1"), normal("p2", "2")}));
  EXPECT_EQ(parseDnfCheckUpdate(dnf, {"dnf", 2}),
            (std::vector<Patch>{normal("p1.noarch", "1"), normal("p2.noarch", "2")}));
  EXPECT_EQ(parseAptUpgradable(apt, {"apt", 5}).size(), 5U);
}

TEST(ScanSummary, StaysPluralForEveryCount) {
  EXPECT_EQ(scanSummary(0), "0 aggiornamenti disponibili");
  EXPECT_EQ(scanSummary(1), "1 aggiornamenti disponibili");
  EXPECT_EQ(scanSummary(42), "42 aggiornamenti disponibili");
}

}  // namespace
}  // namespace zanto
