#include "host/disks.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "host/numbers.h"

namespace zanto {

bool isKnownFilesystem(std::string_view type) {
  return std::find(knownFilesystems.begin(), knownFilesystems.end(), type) != knownFilesystems.end();
}

std::string decodeMountPoint(std::string_view escaped) {
  const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  std::string decoded;
  decoded.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // The kernel writes a byte as a backslash and three octal digits.
    if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] >= '0' && escaped[i + 1] <= '3' &&
        isOctal(escaped[i + 2]) && isOctal(escaped[i + 3])) {
      decoded += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                   (escaped[i + 3] - '0'));
      i += 3;
    } else {
      decoded += escaped[i];
    }
  }
  return decoded;
}

DiskList parseDisks(std::string_view mounts, const FsStatsQuery& query, const EntryBound& bound) {
  BoundedList<DiskEntry> kept(bound);
  std::set<std::string_view, std::less<>> seenDevices;
  for (const auto line : eachLine(mounts)) {
    const auto columns = fields(line);
    if (columns.size() < 3) continue;
    const auto device = columns[0];
    const auto mountPoint = columns[1];
    const auto type = columns[2];
    if (!isKnownFilesystem(type) || seenDevices.contains(device) || mountPoint.starts_with("/snap") ||
        mountPoint.starts_with("/boot/efi")) {
      continue;
    }
    // Marked before the query: a device counts once per call, even when its
    // first qualifying mount cannot be measured.
    seenDevices.insert(device);
    if (!kept.admit()) continue;  // counted without its statfs, which may hang on a dead server
    const auto stats = query(decodeMountPoint(mountPoint));
    if (!stats || stats->blocks == 0) continue;
    DiskEntry entry;
    entry.name = mountPoint;
    entry.fs = type;
    entry.total = stats->blocks * stats->blockSize;
    entry.free = stats->availableBlocks * stats->blockSize;
    const auto used = entry.total - stats->freeBlocks * stats->blockSize;
    const auto usedAndFree = used + entry.free;
    if (usedAndFree != 0) {
      entry.usedPct = roundToTenth(static_cast<double>(used) / static_cast<double>(usedAndFree) * 100);
    }
    kept.keep(std::move(entry));
  }
  auto entries = std::move(kept).take();
  if (entries.empty()) return std::nullopt;
  return entries;
}

double fullestDisk(const DiskList& disks) {
  double fullest = 0;
  if (disks) {
    for (const auto& entry : *disks) {
      if (entry.usedPct > fullest) fullest = entry.usedPct;
    }
  }
  return fullest;
}

DiskList disks(const HostAccess& host) {
  return parseDisks(readFile(host, "/proc/mounts"),
                    [&host](std::string_view mountPoint) { return host.fileSystemStats(mountPoint); });
}

}  // namespace zanto
