#include "host/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/json_writer.h"
#include "host/fake_host.h"
#include "host/local_net.h"
#include "host/metrics.h"
#include "host/os_release.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

using testing::callLines;
using testing::defaultCall;
using testing::dpkgCall;
using ::testing::ElementsAre;
using testing::FakeHost;
using ::testing::IsEmpty;
using testing::listCall;
using testing::rpmCall;
using testing::whoCall;

TEST(ParseOsRelease, TakesNameAndPrettyNameByTheirExactKeys) {
  struct Case {
    std::string text;
    OsRelease expected;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"",
       {"Debian GNU/Linux", "Debian GNU/Linux 12 (bookworm)"}},
      {"NAME=Buildroot\nPRETTY_NAME=Buildroot 2023.02", {"Buildroot", "Buildroot 2023.02"}},
      {"NAME='Single Quoted'", {"'Single Quoted'", ""}},  // single quotes stay
      {R"(NAME="""Many"")", {"Many", ""}},                // every quote at the ends goes
      {R"(NAME="in "side")", {R"(in "side)", ""}},        // inner quotes stay
      {"NAME=\"", {"", ""}},
      {"NAME =\"Spaced\"\n NAME=\"Indented\"\nname=lower", {"", ""}},  // the key is used untrimmed
      {"NAME=a=b\\n c ", {"a=b\\n c ", ""}},  // cut at the first "=" only, no escapes
      {"NAME=first\nNAME=second\nPRETTY_NAME=one\r", {"second", "one\r"}},
      {"PRETTY_NAME", {"", ""}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOsRelease(c.text), c.expected) << c.text;
}

TEST(ParseCpuModel, TakesTheFirstModelNameOrModelLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"processor\t: 0\nmodel\t\t: 85\nmodel name\t: Intel(R) Xeon(R)  CPU \nmodel name\t: other",
       "Intel(R) Xeon(R)  CPU"},
      {"Processor\t: ARMv7\nHardware\t: sun8i\nModel\t\t: Orange Pi PC", "Orange Pi PC"},
      {"Model\t: board\nmodel name\t: cpu", "board"},  // whichever comes first
      {"model name without colon\nmodel name: later", ""},
      {"model name: a: b", "a: b"},
      {" model name: indented\nMODEL: upper\nmodel: 85", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseCpuModel(text), expected) << text;
}

TEST(ParseUptime, TruncatesTheFirstNumber) {
  EXPECT_EQ(parseUptime("987.65 321.00"), 987);
  EXPECT_EQ(parseUptime("12"), 12);
  EXPECT_EQ(parseUptime("junk 5"), 0);
  EXPECT_EQ(parseUptime(""), 0);
  EXPECT_EQ(parseUptime("99999999999.5 1"), 2147483647);
}

TEST(FirstField, IsTheLoginNameOfWhosFirstLine) {
  EXPECT_EQ(firstField("anna     tty2         2024-05-02 08:01 (tty2)\nroot pts/1"), "anna");
  EXPECT_EQ(firstField(""), "");
  EXPECT_EQ(firstField("exec: \"who\": executable file not found in $PATH"), "exec:");
}

TEST(OsVersion, JoinsPrettyNameAndKernelAndTrims) {
  EXPECT_EQ(osVersion("Example OS 1.0", "6.1.0"), "Example OS 1.0 (kernel 6.1.0)");
  EXPECT_EQ(osVersion("", "6.1.0"), "(kernel 6.1.0)");
  EXPECT_EQ(osVersion("Example", ""), "Example (kernel )");
  EXPECT_EQ(osVersion(" Spaced ", "5"), "Spaced  (kernel 5)");
}

NetInterface link(std::string name, std::vector<std::vector<std::uint8_t>> addresses,
                  std::vector<std::uint8_t> hardware = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF}) {
  NetInterface interface;
  interface.name = std::move(name);
  interface.up = true;
  interface.hardwareAddress = std::move(hardware);
  interface.addresses = std::move(addresses);
  return interface;
}

std::vector<std::uint8_t> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {a, b, c, d};
}

std::vector<std::uint8_t> v6(std::vector<std::uint8_t> last4, std::uint8_t marker = 0xFF) {
  std::vector<std::uint8_t> bytes(10, 0);
  bytes.push_back(marker);
  bytes.push_back(marker);
  bytes.insert(bytes.end(), last4.begin(), last4.end());
  return bytes;
}

const std::vector<std::uint8_t> linkLocal6 = {0xFE, 0x80, 0, 0,    0,    0,    0,    0,
                                              0x50, 0x54, 0, 0xFF, 0xFE, 0xAB, 0xCD, 0xEF};

TEST(LocalNet, TakesTheFirstUsableIpv4AddressAndItsInterface) {
  auto down = link("eth0", {v4(10, 0, 0, 1)});
  down.up = false;
  auto loopback = link("lo", {v4(127, 0, 0, 1)});
  loopback.loopback = true;
  const auto noHardware = link("tun0", {v4(10, 8, 0, 2)}, {});
  const std::vector<NetInterface> interfaces = {
      loopback,
      down,
      noHardware,
      link("docker0", {v4(172, 17, 0, 1)}),
      link("veth0a1b2c", {v4(172, 17, 0, 9)}),
      link("br-3f9e", {v4(172, 18, 0, 1)}),
      link("vEthernet (WSL)", {v4(172, 19, 0, 1)}),
      link("DOCKER_gwbridge", {v4(172, 20, 0, 1)}),
      link("wlan0", {v4(169, 254, 10, 20)}),  // link-local only: on to the next
      link("eno1", {linkLocal6, v4(192, 168, 1, 20), v4(192, 168, 1, 21)},
           {0x0C, 0xC4, 0x7A, 0x01, 0x02, 0xFF}),
      link("eno2", {v4(192, 168, 2, 20)}),
  };
  EXPECT_EQ(localNet(interfaces), (LocalNet{"192.168.1.20", "0c:c4:7a:01:02:ff"}));
}

TEST(LocalNet, ReadsIpv4MappedAddressesAndNeverPlainIpv6) {
  EXPECT_EQ(localNet({link("eth0", {v6({10, 1, 2, 3})})}), (LocalNet{"10.1.2.3", "52:54:00:ab:cd:ef"}));
  EXPECT_EQ(localNet({link("eth0", {v6({10, 1, 2, 3}, 0x00)}), link("eth1", {v6({169, 254, 0, 1})})}),
            LocalNet{});
  EXPECT_EQ(localNet({link("eth0", {{1, 2, 3}})}), LocalNet{});  // neither 4 nor 16 bytes
  EXPECT_EQ(
      localNet({link("ib0", {v4(10, 9, 8, 7)}, std::vector<std::uint8_t>(20, 0xA0))}).hardwareAddress.size(),
      59U);
  EXPECT_EQ(localNet({link("eth0", {v4(169, 253, 0, 1)}, {0x01})}), (LocalNet{"169.253.0.1", "01"}));
  EXPECT_EQ(localNet(std::vector<NetInterface>{}), LocalNet{});
}

// The collectors run the stand-ins alone on PATH: what a test adds is all there is.
class DeviceType : public testing::FakeToolsTest {};
class CollectInventory : public testing::FakeToolsTest {};

TEST_F(DeviceType, LooksForTheFirstBatteryThenTheDefaultTarget) {
  {
    testing::FakeTools tools;
    testing::addSystemctl(tools, "graphical.target", "");
    EXPECT_EQ(deviceType(FakeHost(testing::fixtureRoot("laptop"))), "Portatile");
    EXPECT_THAT(tools.calls(), IsEmpty());
  }

  struct Case {
    std::string target;
    int status;
    std::string expected;
  };
  for (const auto& c :
       std::vector<Case>{{"graphical.target", 0, "Postazione"},
                         {"multi-user.target", 0, "Server"},
                         {"Failed to connect to bus: No such file or directory", 1, "Server"}}) {
    SCOPED_TRACE(c.target);
    testing::FakeTools tools;
    testing::addSystemctl(tools, c.target, "", c.status);
    EXPECT_EQ(deviceType(FakeHost(testing::fixtureRoot("x86-server"))), c.expected);
    EXPECT_EQ(tools.calls(), callLines({defaultCall}));
  }
  EXPECT_EQ(deviceType(FakeHost(testing::fixtureRoot("container"))), "Server");
  EXPECT_THAT(calls(), IsEmpty());
}

// The expected record of a fixture machine, with this build's architecture.
std::string expectedInventory(std::string_view machine) {
  auto text = testing::readText(testing::fixtureFile(machine, "inventory.json"));
  const std::string placeholder = "@ARCH@";
  if (const auto at = text.find(placeholder); at != std::string::npos)
    text.replace(at, placeholder.size(), buildArch);
  return text;
}

std::string indented(const Inventory& inventory) {
  return json::encode(inventory, json::Layout::indented).value() + "\n";
}

TEST_F(CollectInventory, DescribesAnX86Server) {
  FakeHost host(testing::fixtureRoot("x86-server"));
  host.name = "srv-db01";
  host.cpus = 24;
  host.fileSystems = {
      {"/", {.blocks = 12'800'000, .freeBlocks = 5'000'000, .availableBlocks = 4'350'000, .blockSize = 4096}},
      {"/boot", {.blocks = 480'000, .freeBlocks = 400'000, .availableBlocks = 375'000, .blockSize = 1024}},
      {"/srv",
       {.blocks = 262'144'000, .freeBlocks = 20'000'000, .availableBlocks = 20'000'000, .blockSize = 4096}},
      {"/mnt/backup disk",
       {.blocks = 976'754'176, .freeBlocks = 976'754'176, .availableBlocks = 927'000'000, .blockSize = 4096}},
  };
  auto lo = link("lo", {v4(127, 0, 0, 1)}, {0, 0, 0, 0, 0, 0});
  lo.loopback = true;
  host.links = {lo, link("docker0", {v4(172, 17, 0, 1)}, {0x02, 0x42, 0x5A, 0x11, 0x22, 0x33}),
                link("eno1", {linkLocal6, v4(10, 20, 30, 40)}, {0xAC, 0x1F, 0x6B, 0x4E, 0x9A, 0x01})};
  addTool("who", "admin    pts/0        2024-05-02 09:14 (10.0.0.5)\nroot     tty1         2024-05-01 18:02");
  testing::addSystemctl(*this, "multi-user.target",
                        "cron.service loaded active running Regular background program processing daemon\n"
                        "postgresql@15-main.service loaded active running PostgreSQL Cluster 15-main\n"
                        "ssh.service loaded active running OpenBSD Secure Shell server\n"
                        "systemd-fsck@dev-sda2.service loaded active exited File System Check on /dev/sda2\n"
                        "nfs-server.service not-found inactive dead nfs-server.service");
  addTool("dpkg-query", "adduser\t3.134\nbash\t5.2.15-2+b2\nlibc6\t2.36-9+deb12u4\nvim-tiny\t2:9.0.1378-2");
  addTool("rpm", "never\t1");

  EXPECT_EQ(indented(collectInventory(host)), expectedInventory("x86-server"));
  EXPECT_EQ(calls(), callLines({whoCall, defaultCall, dpkgCall, listCall}));
  EXPECT_THAT(host.queries, ElementsAre("/", "/boot", "/srv", "/mnt/backup disk"));
}

TEST_F(CollectInventory, DescribesALaptopWithoutAskingForTheDefaultTarget) {
  FakeHost host(testing::fixtureRoot("laptop"));
  host.name = "anna-thinkpad";
  host.cpus = 16;
  host.fileSystems = {
      {"/",
       {.blocks = 124'000'000, .freeBlocks = 80'000'000, .availableBlocks = 79'500'000, .blockSize = 4096}},
      {"/home", {.blocks = 1, .freeBlocks = 1, .availableBlocks = 1, .blockSize = 4096}},
      {"/boot", {.blocks = 999'320, .freeBlocks = 650'000, .availableBlocks = 580'000, .blockSize = 1024}},
      {"/run/media/anna/KINGSTON",
       {.blocks = 7'500'000, .freeBlocks = 100, .availableBlocks = 100, .blockSize = 4096}},
  };
  auto wifi = link("wlp2s0", {linkLocal6, v4(192, 168, 178, 34)}, {0x8C, 0x8D, 0x28, 0x4A, 0x1B, 0x7E});
  auto wired = link("enp5s0f3u1", {v4(10, 0, 0, 2)});
  wired.up = false;
  host.links = {wired, wifi};
  addTool(
      "who",
      "anna     seat0        2024-05-02 08:01 (login screen)\nanna     tty2         2024-05-02 08:01 (tty2)");
  testing::addSystemctl(*this, "graphical.target",
                        "NetworkManager.service loaded active running Network Manager\n"
                        "bluetooth.service loaded active running Bluetooth service\n"
                        "dnf-makecache.service loaded inactive dead dnf makecache\n"
                        "systemd-rfkill.service masked inactive dead systemd-rfkill.service");
  addTool("rpm", "kernel-core\t6.6.8-200.fc39\nfirefox\t121.0-1.fc39");

  EXPECT_EQ(indented(collectInventory(host)), expectedInventory("laptop"));
  EXPECT_EQ(calls(), callLines({whoCall, rpmCall, listCall}));
}

TEST_F(CollectInventory, DescribesAnArmBoardWithoutDmiFiles) {
  FakeHost host(testing::fixtureRoot("arm-board"));
  host.name = "orangepipc";
  host.cpus = 4;
  host.fileSystems = {
      {"/", {.blocks = 3'743'744, .freeBlocks = 2'100'000, .availableBlocks = 1'940'000, .blockSize = 4096}},
      {"/var/log", {.blocks = 12'016, .freeBlocks = 9'500, .availableBlocks = 8'900, .blockSize = 4096}},
      {"/var/log.hdd", {.blocks = 1, .freeBlocks = 0, .availableBlocks = 0, .blockSize = 4096}},
      {"/srv/media share", {.blocks = 0, .blockSize = 4096}},  // no blocks: no entry
  };
  auto eth = link("eth0", {v4(192, 168, 1, 50)}, {0x02, 0x81, 0xA1, 0xB2, 0xC3, 0xD4});
  eth.up = false;
  host.links = {eth, link("wlan0", {linkLocal6, v4(169, 254, 10, 20)}, {0x12, 0x81, 0xA1, 0xB2, 0xC3, 0xD4}),
                link("eth1", {v4(192, 168, 8, 23)}, {0x00, 0xE0, 0x4C, 0x36, 0x0A, 0x11})};
  addTool("who", "");
  testing::addSystemctl(*this, "graphical.target",
                        "armbian-hardware-monitor.service loaded active exited Armbian hardware monitoring\n"
                        "ssh.service loaded active running OpenBSD Secure Shell server");
  // The runner trims a listing, so an entry with an empty version survives
  // only with a line after it: here a warning on dpkg-query's standard error,
  // which shares the pipe and gives no entry.
  addTool("dpkg-query",
          "armbian-config\t5.90\nlibc6:armhf\t2.24-11+deb9u4\nhalf-line\t\n"
          "dpkg-query: warning: files list file for package 'half-line' missing");

  EXPECT_EQ(indented(collectInventory(host)), expectedInventory("arm-board"));
  EXPECT_THAT(host.queries, ElementsAre("/", "/var/log", "/srv/media share"));
}

TEST_F(CollectInventory, DescribesAContainerWithNoDiskNoPackageToolAndNoSystemctl) {
  FakeHost host(testing::fixtureRoot("container"));
  host.name = "4f1c2e9ab0d3";
  host.cpus = 2;
  auto lo = link("lo", {v4(127, 0, 0, 1)}, {0, 0, 0, 0, 0, 0});
  lo.loopback = true;
  host.links = {lo, link("eth0", {v4(10, 88, 0, 5)}, {0x3A, 0x01, 0x7F, 0x00, 0x10, 0x05})};

  const auto inventory = collectInventory(host);
  EXPECT_EQ(indented(inventory), expectedInventory("container"));
  EXPECT_FALSE(inventory.disks);
  EXPECT_FALSE(inventory.software);
  EXPECT_FALSE(inventory.services);
  // who and get-default are run and fail (who's first word is the runner's
  // not-found text); the lists' tools are looked for and never run.
  EXPECT_EQ(inventory.lastUser, "exec:");
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_TRUE(host.queries.empty());
}

TEST_F(CollectInventory, FallsBackForEveryMissingFact) {
  FakeHost host(testing::fixtureRoot("does-not-exist"));
  const auto inventory = collectInventory(host);
  Inventory expected;
  expected.os = "Linux";
  expected.osVersion = "(kernel )";
  expected.arch = buildArch;
  expected.deviceType = "Server";
  expected.cpuCores = 1;
  expected.lastUser = "exec:";
  expected.agentVersion = "0.1.0";
  EXPECT_EQ(inventory, expected);
}

// A host file that exists but cannot be read (a directory in its place, a
// link that loops) costs its own fact only; everything else is collected.
// Opening a directory succeeds and reading it fails, while opening a loop
// fails at once, so both ways of failing are seen. Root reads a file of
// mode 000, so permissions cannot stand in for either.
TEST_F(CollectInventory, AnUnreadableFileCostsOnlyItsOwnFact) {
  namespace fs = std::filesystem;
  enum class Broken { directory, loop };
  struct Case {
    std::string path;
    std::function<void(Inventory&, Metrics&)> fallback;
  };
  const std::vector<Case> cases = {
      {"/proc/cpuinfo", [](Inventory& i, Metrics&) { i.cpuModel = ""; }},
      {"/proc/uptime", [](Inventory& i, Metrics&) { i.uptimeS = 0; }},
      {"/proc/meminfo",
       [](Inventory& i, Metrics& m) {
         i.ramTotal = 0;
         m.ram = 0;
       }},
      {"/proc/mounts",
       [](Inventory& i, Metrics& m) {
         i.disks = std::nullopt;
         m.disk = 0;
       }},
      {"/proc/sys/kernel/osrelease",
       [](Inventory& i, Metrics&) { i.osVersion = "Debian GNU/Linux 12 (bookworm) (kernel )"; }},
      {"/etc/os-release",
       [](Inventory& i, Metrics&) {
         i.distro = "";
         i.osVersion = "(kernel 6.1.0-18-amd64)";
       }},
      {"/sys/class/dmi/id/product_serial", [](Inventory& i, Metrics&) { i.serial = ""; }},
  };
  auto hostOn = [](const fs::path& root) {
    FakeHost host(root);
    host.fileSystems = {
        {"/", {.blocks = 1000, .freeBlocks = 300, .availableBlocks = 250, .blockSize = 4096}}};
    return host;
  };
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  fs::copy(testing::fixtureRoot("x86-server"), root, fs::copy_options::recursive);
  const auto intact = hostOn(root);
  const Inventory whole = collectInventory(intact);
  const Metrics wholeMetrics = collectMetrics(intact);
  ASSERT_EQ(whole.osVersion, "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
  ASSERT_NE(wholeMetrics.ram, 0);
  ASSERT_NE(wholeMetrics.disk, 0);

  for (const auto broken : {Broken::directory, Broken::loop}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (broken == Broken::directory ? " as a directory" : " as a looping link"));
      const auto file = root / c.path.substr(1);
      const auto saved = dir.path() / "saved";
      fs::rename(file, saved);
      if (broken == Broken::directory) {
        fs::create_directory(file);
      } else {
        fs::create_symlink(file.filename(), file);
      }
      Inventory expected = whole;
      Metrics expectedMetrics = wholeMetrics;
      c.fallback(expected, expectedMetrics);
      const auto host = hostOn(root);
      EXPECT_EQ(collectInventory(host), expected);
      const auto metrics = collectMetrics(host);
      EXPECT_EQ(metrics.ram, expectedMetrics.ram);
      EXPECT_EQ(metrics.disk, expectedMetrics.disk);
      fs::remove(file);
      fs::rename(saved, file);
    }
  }
}

}  // namespace
}  // namespace zanto
