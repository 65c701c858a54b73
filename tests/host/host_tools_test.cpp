// The inventory's tools misbehaving on the real host seam: a tool that hangs,
// one that leaves a process holding its output, one that floods it. Each
// gives the value that its text yields, and the collection goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "host/fake_host.h"
#include "host/host_access.h"
#include "host/inventory.h"
#include "support/fake_tools.h"
#include "support/read_back.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string marker = "\xE2\x80\xA6(output troncato)\xE2\x80\xA6\n";
constexpr std::size_t keptBytes = 60000;
constexpr auto generousBound = 20s;  // far above every limit here; catches only a hang

// A dpkg-query listing of `lines` copies of "pkg\t1.0\n" cut to `size` bytes,
// then "last\t2\n" straight after: as the runner keeps it, its last 60000
// bytes behind the marker.
std::string floodTail(std::size_t size) {
  const std::string line = "pkg\t1.0\n";
  const std::string last = "last\t2\n";
  std::string tail;
  for (std::size_t at = size + last.size() - keptBytes; at < size; ++at) tail += line[at % line.size()];
  return marker + tail + last;
}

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
      // 100 MB of listing: only its last 60000 bytes are parsed; the first
      // kept line is cut and the marker yields nothing.
      {"flooding", "", "echo multi-user.target", "",
       "{ yes 'pkg\t1.0' | head -c 100000003; printf 'last\\t2\\n'; }", generousBound, "", "Server",
       parseSoftware(floodTail(100000003)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.script("who", c.who);
    tools_.script("systemctl",
                  "case $1 in get-default) " + c.getDefault + ";; list-units) " + c.listUnits + ";; esac");
    tools_.script("dpkg-query", c.dpkgQuery);
    const SystemHost host(testing::fixtureRoot("x86-server"), c.limit);
    const auto start = Clock::now();
    const auto inventory = collectInventory(host);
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

}  // namespace
}  // namespace zanto
