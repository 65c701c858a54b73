#include "host/host_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/disks.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Optional;

// A scratch directory of its own, removed at the end; it serves as a root.
class ScratchRoot : public ::testing::Test {
 protected:
  void put(const std::string& path, const std::string& content) {
    const auto full = root_ / path.substr(1);
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

  testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

using SystemHostFiles = ScratchRoot;

TEST_F(SystemHostFiles, ReadsUnderItsRoot) {
  put("/etc/os-release", "  NAME=x\n\n");
  const SystemHost host(root_);
  EXPECT_EQ(host.fileContent("/etc/os-release"), "  NAME=x\n\n");
  EXPECT_EQ(readFile(host, "/etc/os-release"), "NAME=x");
  EXPECT_EQ(readFile(host, "/etc/missing"), "");
  EXPECT_EQ(readFile(host, "/etc"), "");  // opens, then fails to read: nothing was read
  const SystemHost slashed(root_.string() + "/");
  EXPECT_EQ(readFile(slashed, "/etc/os-release"), "NAME=x");
}

TEST_F(SystemHostFiles, ReadsWholeFilesLargerThanOneBuffer) {
  const std::string big(200'000, 'x');
  put("/proc/big", big);
  EXPECT_EQ(SystemHost(root_).fileContent("/proc/big"), big);
}

TEST_F(SystemHostFiles, ReadsOnlyAFirstLineThatFitsTheLimit) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const std::string longest(firstLineLimit - 1, 'c');  // with its line feed, exactly the limit
  const std::vector<Case> cases = {
      {"cpu 1 2 3\ncpu0 1 2 3\n", "cpu 1 2 3"},
      {"cpu 1 2 3\r\nnext", "cpu 1 2 3"},
      {"no line feed", "no line feed"},
      {"\nsecond", ""},
      {"", std::nullopt},
      {longest + "\nmore", longest},
      {longest, longest},
      {longest + "c\n", std::nullopt},
      {longest + "c", std::nullopt},
      {std::string(3 * firstLineLimit, 'c'), std::nullopt},
  };
  const SystemHost host(root_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    put("/proc/stat", cases[i].content);
    EXPECT_EQ(host.firstLine("/proc/stat", firstLineLimit), cases[i].expected) << i;
  }
  EXPECT_EQ(host.firstLine("/proc/missing", firstLineLimit), std::nullopt);
  EXPECT_EQ(host.firstLine("/proc", firstLineLimit), std::nullopt);
}

TEST_F(SystemHostFiles, ExistenceFollowsSymbolicLinks) {
  put("/sys/devices/battery/type", "Battery");
  fs::create_directories(root_ / "sys/class/power_supply");
  fs::create_directory_symlink("../../devices/battery", root_ / "sys/class/power_supply/BAT0");
  fs::create_directory_symlink("../../devices/gone", root_ / "sys/class/power_supply/BAT1");
  const SystemHost host(root_);
  EXPECT_TRUE(host.exists("/sys/class/power_supply/BAT0"));
  EXPECT_FALSE(host.exists("/sys/class/power_supply/BAT1"));
  EXPECT_FALSE(host.exists("/sys/class/power_supply/BAT2"));
}

TEST_F(SystemHostFiles, StatfsOfAMountPoint) {
  const SystemHost host(root_);
  const auto stats = host.fileSystemStats("/");
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->blockSize, 0U);
  EXPECT_GE(stats->blocks, stats->freeBlocks);
  EXPECT_GE(stats->freeBlocks, stats->availableBlocks);
  EXPECT_FALSE(host.fileSystemStats("/no/such/place"));
}

// A file system of more than 2^32 blocks, a sparse tmpfs of 17 TiB (4 KiB
// blocks) that a fixture /proc/mounts lists as xfs, is sized exactly: its
// block counts overflow 32 bits.
TEST(SystemHostDisks, SizesAFileSystemOfMoreThan2To32BlocksExactly) {
  if (!testing::inPrivateMountNamespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    EXPECT_EQ(testing::runAgainInPrivateMountNamespace(), 0);
    return;
  }
  const testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "proc");
  fs::create_directories(root / "big");
  std::ofstream(root / "proc/mounts") << "/dev/zanto-big /big xfs rw 0 0\n";
  ASSERT_EQ(::mount("zanto-big", (root / "big").c_str(), "tmpfs", 0, "size=17t"), 0) << std::strerror(errno);

  const SystemHost host(root);
  const auto stats = host.fileSystemStats("/big");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->blockSize, 4096U);
  ASSERT_GT(stats->blocks, std::uint64_t{1} << 32);
  constexpr std::uint64_t size = std::uint64_t{17} << 40;
  EXPECT_THAT(disks(host), Optional(ElementsAre(DiskEntry{"/big", "xfs", size, size, 0.0})));
}

TEST(SystemHost, ReportsThisMachine) {
  const auto& host = systemHost();
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(host.hostName(), names.nodename);

  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(host.cpuCount(), CPU_COUNT(&set));
  EXPECT_EQ(startupCpuCount(), host.cpuCount());

  const auto interfaces = host.interfaces();
  const auto lo =
      std::find_if(interfaces.begin(), interfaces.end(), [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_TRUE(lo->up);
  EXPECT_THAT(lo->addresses, ::testing::Contains(std::vector<std::uint8_t>{127, 0, 0, 1}));
  for (const auto& interface : interfaces) {
    for (const auto& address : interface.addresses) EXPECT_TRUE(address.size() == 4 || address.size() == 16);
  }
}

// In a network namespace of its own, the loopback interface gets an alias
// address labelled "lo:7"; the address must come under "lo" itself.
TEST(SystemHost, AnAliasAddressBelongsToItsInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const auto child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP;
    if (socket < 0 || ::ioctl(socket, SIOCSIFFLAGS, &request) != 0) ::_exit(3);
    std::strcpy(request.ifr_name, "lo:7");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x0A090807);  // 10.9.8.7
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    if (::ioctl(socket, SIOCSIFADDR, &request) != 0) ::_exit(4);
    const auto interfaces = systemHost().interfaces();
    if (interfaces.size() != 1 || interfaces[0].name != "lo") ::_exit(5);
    const std::vector<std::uint8_t> alias = {10, 9, 8, 7};
    const auto& addresses = interfaces[0].addresses;
    ::_exit(std::find(addresses.begin(), addresses.end(), alias) != addresses.end() ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemHost, CountsOnlyTheCpusOfItsMaskAtStart) {
  // A child that narrows its mask keeps the count it started with.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  const auto before = startupCpuCount();
  const auto child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
    ::_exit(systemHost().cpuCount() == before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zanto
