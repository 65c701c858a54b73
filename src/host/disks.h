// The mounted disks: one entry per device of a known filesystem type, in
// /proc/mounts order, sized by statfs. The parser takes the text of
// /proc/mounts and a statfs query, so tests give it tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "exec/bounded_list.h"
#include "host/host_access.h"

namespace zanto {

struct DiskEntry {
  std::string name;  // the mount point, spelled as in /proc/mounts
  std::string fs;
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;   // bytes available to unprivileged users
  double usedPct = 0;
  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("free", &DiskEntry::free), json::field("fs", &DiskEntry::fs),
                      json::field("name", &DiskEntry::name), json::field("total", &DiskEntry::total),
                      json::field("used_pct", &DiskEntry::usedPct)};
  }
};

// No qualifying mount gives no list at all, written as null.
using DiskList = std::optional<std::vector<DiskEntry>>;

// The filesystem types that count as disks, compared exactly.
inline constexpr std::array<std::string_view, 13> knownFilesystems = {
    "ext2",  "ext3", "ext4",  "xfs",  "btrfs",    "vfat", "ntfs",
    "ntfs3", "zfs",  "exfat", "f2fs", "reiserfs", "jfs"};

bool isKnownFilesystem(std::string_view type);

// The mount point with the kernel's octal escapes (\040 and the like)
// decoded, as the file system knows it.
std::string decodeMountPoint(std::string_view escaped);

using FsStatsQuery = std::function<std::optional<FsStats>(std::string_view mountPoint)>;

// The disk list of a /proc/mounts text; `query` is asked once per device,
// with the decoded mount point, and no more once the list holds `bound`
// entries.
DiskList parseDisks(std::string_view mounts, const FsStatsQuery& query,
                    const EntryBound& bound = {"/proc/mounts"});

// The largest used share of the list; 0 without entries.
double fullestDisk(const DiskList& disks);

DiskList disks(const HostAccess& host);

}  // namespace zanto
