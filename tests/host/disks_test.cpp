#include "host/disks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "support/log_capture.h"

namespace zanto {
namespace {

using ::testing::ElementsAre;

// A statfs table that remembers what it was asked.
struct StatfsTable {
  std::map<std::string, FsStats, std::less<>> answers = {};
  std::vector<std::string> asked = {};

  FsStatsQuery query() {
    return [this](std::string_view mountPoint) -> std::optional<FsStats> {
      asked.emplace_back(mountPoint);
      const auto found = answers.find(mountPoint);
      if (found == answers.end()) return std::nullopt;
      return found->second;
    };
  }
};

constexpr FsStats typical{.blocks = 1000, .freeBlocks = 300, .availableBlocks = 250, .blockSize = 4096};

TEST(ParseDisks, SizesAnEntryFromStatfs) {
  StatfsTable table{.answers = {{"/", typical}}};
  const auto list = parseDisks("/dev/sda1 / ext4 rw,relatime 0 0\n", table.query());
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(DiskEntry{"/", "ext4", 4096000, 1024000, 73.7}));
  EXPECT_EQ(json::encode(*list).value(),
            R"([{"free":1024000,"fs":"ext4","name":"/","total":4096000,"used_pct":73.7}])");
}

// A list of disks keeps the first ones up to its bound and asks statfs of
// no disk past it: each one could hang on a dead server.
TEST(ParseDisks, StopsMeasuringAtItsBound) {
  StatfsTable table;
  std::string mounts;
  for (int i = 1; i <= 6; ++i) {
    const std::string mountPoint = "/mnt/d" + std::to_string(i);
    table.answers[mountPoint] = typical;
    mounts += "/dev/sd" + std::to_string(i) + " " + mountPoint + " ext4 rw 0 0\n";
  }
  mounts += "/dev/sd1 /again ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n";  // neither counts
  testing::LogCapture log;
  const auto list = parseDisks(mounts, table.query(), {"/proc/mounts", 4});
  const auto logged = log.finish();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4U);
  EXPECT_EQ(list->back().name, "/mnt/d4");
  EXPECT_THAT(table.asked, ElementsAre("/mnt/d1", "/mnt/d2", "/mnt/d3", "/mnt/d4"));
  EXPECT_THAT(logged, ::testing::EndsWith(" elenco di /proc/mounts limitato a 4 voci: scartate 2\n"));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

TEST(ParseDisks, KeepsOnlyKnownTypes) {
  StatfsTable table;
  std::string mounts;
  for (const auto type : knownFilesystems) {
    const std::string mountPoint = "/mnt/" + std::string(type);
    table.answers[mountPoint] = typical;
    mounts += "/dev/" + std::string(type) + " " + mountPoint + " " + std::string(type) + " rw 0 0\n";
  }
  for (const std::string type : {"tmpfs", "overlay", "nfs", "fuseblk", "EXT4", "ext4 ", "proc", "squashfs"}) {
    table.answers["/other/" + type] = typical;
    mounts += "/dev/x" + type;
    mounts += " /other/" + type;
    mounts += " " + type + " rw 0 0\n";
  }
  const auto list = parseDisks(mounts, table.query());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), knownFilesystems.size());
  for (std::size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].fs, knownFilesystems[i]);
}

struct MountsCase {
  std::string name;
  std::string mounts;
  std::vector<std::string> names;       // the entries expected, in order
  std::vector<std::string> asked = {};  // the statfs queries expected, in order
};

TEST(ParseDisks, SkipsLinesAndDevicesInOrder) {
  const std::vector<MountsCase> cases = {
      {"bind mount counts once", "/dev/sda1 / ext4 rw 0 0\n/dev/sda1 /srv/data ext4 rw 0 0\n", {"/"}, {"/"}},
      {"failed statfs still marks the device",
       "/dev/sdb1 /gone ext4 rw 0 0\n/dev/sdb1 /mnt ext4 rw 0 0\n",
       {},
       {"/gone"}},
      {"zero blocks still marks the device",
       "/dev/sdc1 /empty ext4 rw 0 0\n/dev/sdc1 /mnt ext4 rw 0 0\n",
       {},
       {"/empty"}},
      {"a /snap mount does not mark its device",
       "/dev/loop1 /snap/core/1 ext4 ro 0 0\n/dev/loop1 /mnt ext4 rw 0 0\n",
       {"/mnt"},
       {"/mnt"}},
      {"/snap is a text prefix",
       "/dev/sdd1 /snapshots btrfs rw 0 0\n/dev/sdd2 /snappy xfs rw 0 0\n/dev/sdd3 /sna xfs rw 0 0\n",
       {"/sna"},
       {"/sna"}},
      {"/boot/efi is a text prefix",
       "/dev/sda1 /boot/efi vfat rw 0 0\n/dev/sda9 /boot/efi2 vfat rw 0 0\n/dev/sda2 /boot ext4 rw 0 0\n",
       {"/boot"},
       {"/boot"}},
      {"an unknown type does not mark its device",
       "/dev/sde1 /fuse fuseblk rw 0 0\n/dev/sde1 /mnt ntfs3 rw 0 0\n",
       {"/mnt"},
       {"/mnt"}},
      {"short and blank lines", "\n   \n/dev/sdf1 /mnt\nrootfs\n/dev/sda1 / ext4\n", {"/"}, {"/"}},
      {"no qualifying mount", "overlay / overlay rw 0 0\nproc /proc proc rw 0 0\n", {}, {}},
      {"unreadable", "", {}, {}},
  };
  for (const auto& c : cases) {
    StatfsTable table{.answers = {{"/", typical},
                                  {"/srv/data", typical},
                                  {"/mnt", typical},
                                  {"/empty", FsStats{.blocks = 0, .blockSize = 4096}},
                                  {"/snapshots", typical},
                                  {"/snappy", typical},
                                  {"/sna", typical},
                                  {"/boot/efi", typical},
                                  {"/boot/efi2", typical},
                                  {"/boot", typical},
                                  {"/fuse", typical}}};
    const auto list = parseDisks(c.mounts, table.query());
    std::vector<std::string> names;
    if (list) {
      EXPECT_FALSE(list->empty()) << c.name;
      for (const auto& entry : *list) names.push_back(entry.name);
    }
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(table.asked, c.asked) << c.name;
  }
}

TEST(ParseDisks, NoEntryIsNullNotAnEmptyArray) {
  StatfsTable table;
  const auto list = parseDisks("/dev/sda1 / ext4 rw 0 0\n", table.query());
  EXPECT_FALSE(list);
  EXPECT_EQ(json::encode(list).value(), "null");
}

TEST(ParseDisks, ComputesTheUsedShareFromFreeAndAvailableBlocks) {
  struct Case {
    FsStats stats;
    DiskEntry expected;
  };
  const std::vector<Case> cases = {
      {{.blocks = 1000, .freeBlocks = 1000, .availableBlocks = 0, .blockSize = 4096},
       {"/", "xfs", 4096000, 0, 0}},
      {{.blocks = 1000, .freeBlocks = 0, .availableBlocks = 0, .blockSize = 512},
       {"/", "xfs", 512000, 0, 100}},
      // The reserved blocks count neither as used nor as free.
      {{.blocks = 100, .freeBlocks = 50, .availableBlocks = 45, .blockSize = 1}, {"/", "xfs", 100, 45, 52.6}},
      // Products and differences wrap modulo 2^64.
      {{.blocks = std::uint64_t{1} << 62, .freeBlocks = 0, .availableBlocks = 0, .blockSize = 8},
       {"/", "xfs", 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto list = parseDisks("/dev/vda / xfs rw 0 0", [&](std::string_view) { return c.stats; });
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAre(c.expected)) << c.stats.blocks;
  }
}

TEST(ParseDisks, NamesTheMountPointAsWrittenAndAsksForTheRealPath) {
  StatfsTable table{.answers = {{"/mnt/backup disk", typical}, {"/media/a\\b\tc", typical}}};
  const auto list =
      parseDisks("/dev/sdb1 /mnt/backup\\040disk ext4 rw 0 0\n/dev/sdc1 /media/a\\134b\\011c exfat rw 0 0\n",
                 table.query());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].name, "/mnt/backup\\040disk");
  EXPECT_EQ((*list)[1].name, "/media/a\\134b\\011c");
  EXPECT_THAT(table.asked, ElementsAre("/mnt/backup disk", "/media/a\\b\tc"));
}

TEST(DecodeMountPoint, DecodesOnlyThreeDigitOctalEscapes) {
  EXPECT_EQ(decodeMountPoint("/plain"), "/plain");
  EXPECT_EQ(decodeMountPoint("/a\\040b\\012c\\134"), "/a b\nc\\");
  EXPECT_EQ(decodeMountPoint("/a\\04"), "/a\\04");
  EXPECT_EQ(decodeMountPoint("/a\\400\\9xy\\"), "/a\\400\\9xy\\");
}

TEST(FullestDisk, TakesTheLargestShare) {
  EXPECT_EQ(fullestDisk(std::nullopt), 0);
  EXPECT_EQ(fullestDisk(std::vector<DiskEntry>{
                {"/", "ext4", 1, 1, 12.5}, {"/srv", "xfs", 1, 1, 80.1}, {"/b", "xfs", 1, 1, 3}}),
            80.1);
}

}  // namespace
}  // namespace zanto
