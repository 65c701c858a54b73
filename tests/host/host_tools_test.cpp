// The inventory's tools misbehaving under the real process runner: a tool
// that hangs, one that leaves a process holding its output, one that floods it. Each
// gives the value that its text yields, and the collection goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "host/fake_host.h"
#include "host/host_access.h"
#include "host/inventory.h"
#include "host/services.h"
#include "host/software.h"
#include "host/tool_limits.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"
#include "support/read_back.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t keptBytes = 60000;  // what a command result keeps of a program's text
constexpr auto generousBound = 20s;       // far above every limit here; catches only a hang

// The flooding case's listing bound: 131072 lines of "pkg\t1.0\n" and 3 bytes of the next.
constexpr std::size_t floodBound = (std::size_t{1} << 20) + 3;

class HostTools : public ::testing::Test {
 protected:
  // The processes the tools recorded as left behind, killed.
  void killLeftovers() {
    const std::string pids = testing::readText(leftovers());
    for (const auto line : splitLines(pids)) {
      if (!line.empty()) ::kill(std::stoi(std::string(line)), SIGKILL);
    }
  }
  [[nodiscard]] std::filesystem::path leftovers() const { return tools_.scratchDirectory() / "leftovers"; }

  testing::FakeTools tools_;
};

TEST_F(HostTools, EachToolGivesWhatItsTextYieldsAndTheInventoryGoesOn) {
  const std::string remember = "echo $! >>" + testing::shellQuoted(leftovers().string()) + "; ";
  const std::string listing =
      "cron.service loaded active running Regular background program processing daemon";
  struct Case {
    std::string name;
    std::string who, getDefault, listUnits, dpkgQuery;
    std::chrono::milliseconds limit;
    std::string lastUser, deviceType;
    SoftwareList software;
    std::size_t services;
    std::size_t listingBound = zanto::listingBound;
    std::size_t entries = listingEntries;
  };
  const std::vector<Case> cases = {
      // At the limit each tool is killed: its text so far and the notice
      // are what the collectors read. who's first word is then the notice's.
      {"hanging", "exec sleep 30", "exec sleep 30", "exec sleep 30",
       "printf 'a\\t1\\nb\\t2\\n'; exec sleep 30", 500ms, "Timeout:", "Server",
       SoftwareList{{{"a", "1"}, {"b", "2"}}}, 0},
      // get-default and dpkg-query end in time but leave a process holding
      // their output past the limit: the reading stops after a short grace,
      // and the tool's own text counts, with no timeout notice after it.
      {"leaving a process behind", "echo 'anna pts/0'", "sleep 30 & " + remember + "echo graphical.target",
       "echo '" + listing + "'", "sleep 30 & " + remember + "printf 'a\\t1\\n'", 500ms, "anna", "Postazione",
       SoftwareList{{{"a", "1"}}}, 1},
      // who lists far more than a command result keeps: its first word is
      // still the first session's user.
      {"many sessions", testing::numberedLines("zanto-user-$i pts/$i 2024-05-06 10:00 (192.0.2.1)", 2000),
       "echo multi-user.target", "", "", generousBound, "zanto-user-1", "Server", std::nullopt, 0},
      // 100 MB of listing, past the bound (a small one here): the lines
      // within it are the list, the line cut there gives nothing, and the
      // pipe closed at the bound ends the flood.
      {"flooding", "", "echo multi-user.target", "",
       "{ yes 'pkg\t1.0' | head -c 100000003; printf 'last\\t2\\n'; }", generousBound, "", "Server",
       SoftwareList{std::vector<SoftwareEntry>(floodBound / 8, {"pkg", "1.0"})}, 0, floodBound, floodBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.script("who", c.who);
    tools_.script("systemctl",
                  "case $1 in get-default) " + c.getDefault + ";; list-units) " + c.listUnits + ";; esac");
    tools_.script("dpkg-query", c.dpkgQuery);
    const SystemHost host(testing::fixtureRoot("x86-server"));
    const auto start = Clock::now();
    const auto inventory =
        collectInventory(host, {.time = c.limit, .bound = c.listingBound, .entries = c.entries});
    EXPECT_LT(Clock::now() - start, generousBound);
    killLeftovers();
    std::filesystem::remove(leftovers());
    EXPECT_EQ(inventory.lastUser, c.lastUser);
    EXPECT_EQ(inventory.deviceType, c.deviceType);
    EXPECT_TRUE(inventory.software == c.software);  // thousands of entries: a diff would drown the report
    EXPECT_EQ(inventory.software ? inventory.software->size() : 0, c.software ? c.software->size() : 0);
    EXPECT_EQ(inventory.services ? inventory.services->size() : 0, c.services);
    // The facts from files are untouched by the tools.
    EXPECT_EQ(inventory.cpuModel, "Intel(R) Xeon(R) Silver 4214 CPU @ 2.20GHz");
  }
}

// A tool that lists more entries than the list's bound gives the first ones
// up to it, and one that its time limit stops gives those it listed; either
// way one log line names the tool and what was kept, and the other tools'
// lists are whole.
TEST_F(HostTools, ListsCutByTheirBoundOrTheirLimitSaySo) {
  const std::string unit = "zanto-unit-$i.service loaded active running Zanto unit $i";
  struct Case {
    std::string name;
    std::string dpkgQuery, listUnits;
    std::size_t software, services;
    std::string logged;  // the one log line, without its stamp
  };
  const std::vector<Case> cases = {
      {"packages past the bound", testing::numberedLines("zanto-package-$i\t1.$i", 12),
       testing::numberedLines(unit, 4), 5, 4, "elenco di dpkg-query limitato a 5 voci: scartate 7"},
      {"services past the bound", testing::numberedLines("zanto-package-$i\t1.$i", 2),
       testing::numberedLines(unit, 9) + "; echo 'too few fields'", 2, 5,
       "elenco di systemctl limitato a 5 voci: scartate 4"},
      {"packages at the bound", testing::numberedLines("zanto-package-$i\t1.$i", 5), "", 5, 0, ""},
      {"packages stopped by the limit",
       "printf 'zanto-package-1\\t1.1\\nzanto-package-2\\t1.2\\n'; exec sleep 30", "", 2, 0,
       "elenco di dpkg-query interrotto dopo 500 ms: tenute 2 righe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.script("who", "");
    tools_.script("systemctl",
                  "case $1 in get-default) echo multi-user.target;; list-units) " + c.listUnits + ";; esac");
    tools_.script("dpkg-query", c.dpkgQuery);
    const SystemHost host(testing::fixtureRoot("x86-server"));
    testing::LogCapture log;
    const auto inventory = collectInventory(host, {.time = 500ms, .entries = 5});
    const auto logged = log.finish();
    ASSERT_EQ(inventory.software.has_value(), c.software != 0);
    if (inventory.software) {
      EXPECT_EQ(inventory.software->size(), c.software);
      EXPECT_EQ(inventory.software->front(), (SoftwareEntry{"zanto-package-1", "1.1"})) << "the first ones";
    }
    EXPECT_EQ(inventory.services ? inventory.services->size() : 0, c.services);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, ::testing::EndsWith(" " + c.logged + "\n"));
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    }
  }
}

// Each software entry as "name version".
std::vector<std::string> softwareEntries(const ToolLimits& limits) {
  std::vector<std::string> rendered;
  for (const auto& entry : software(limits).value_or(std::vector<SoftwareEntry>{})) {
    rendered.push_back(entry.name + " " + entry.version);
  }
  return rendered;
}

// Each service entry as "name|display|status|start".
std::vector<std::string> serviceEntries(const ToolLimits& limits) {
  std::vector<std::string> rendered;
  for (const auto& entry : services(limits).value_or(std::vector<ServiceEntry>{})) {
    rendered.push_back(entry.name + "|" + entry.display + "|" + entry.status + "|" + entry.start);
  }
  return rendered;
}

// Listings longer than the 60000 bytes that a command result keeps:
// every entry arrives, in order, the first and the last whole.
TEST_F(HostTools, LongListingsArriveWhole) {
  struct Case {
    std::string tool;
    std::string line;  // what the tool prints, "$i" standing for the line's number
    int count;
    std::string entry;  // the entry made of it, as `collect` renders it, "$i" alike
    std::function<std::vector<std::string>(const ToolLimits&)> collect;
  };
  const std::vector<Case> cases = {
      {"dpkg-query", "zanto-package-$i\t1:2.$i-1+deb12u1", 6000, "zanto-package-$i 1:2.$i-1+deb12u1",
       softwareEntries},
      {"rpm", "zanto-package-$i\t2.$i-1.el9", 6000, "zanto-package-$i 2.$i-1.el9", softwareEntries},
      {"systemctl", "zanto-unit-$i.service loaded active running Zanto example unit number $i of many", 1500,
       "zanto-unit-$i|Zanto example unit number $i of many|In esecuzione|loaded", serviceEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    testing::FakeTools tools(testing::FakeTools::RealPrograms::hidden);  // the one tool, alone on PATH
    tools.script(c.tool, testing::numberedLines(c.line, c.count));
    std::vector<std::string> expected;
    std::size_t printed = 0;
    for (int i = 1; i <= c.count; ++i) {
      expected.push_back(testing::numberedLine(c.entry, i));
      printed += testing::numberedLine(c.line, i).size() + 1;
    }
    ASSERT_GT(printed, keptBytes);

    const auto entries = c.collect({.time = generousBound});
    EXPECT_EQ(entries.size(), expected.size());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), expected.front());
    EXPECT_EQ(entries.back(), expected.back());
    EXPECT_TRUE(entries == expected);  // thousands of entries: a diff would drown the report
  }
}

}  // namespace
}  // namespace zanto
