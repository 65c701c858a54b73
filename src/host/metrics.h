// The health figures of every check-in: how busy the CPUs were over one
// second, how much memory is in use and how full the fullest disk is. The
// parsers take the text of /proc/stat and /proc/meminfo; the collectors read
// them through a HostAccess and never fail: what cannot be read counts as 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/json_fields.h"
#include "host/host_access.h"

namespace zanto {

// CPU time since boot in clock ticks: idle (idle + iowait) and the sum of
// every column.
struct CpuSample {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
  friend bool operator==(const CpuSample&, const CpuSample&) = default;
};

// Memory in bytes.
struct MemoryReading {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  friend bool operator==(const MemoryReading&, const MemoryReading&) = default;
};

// The three percentages, rounded to one decimal; the keys are written sorted.
struct Metrics {
  double cpu = 0;
  double ram = 0;
  double disk = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cpu", &Metrics::cpu), json::field("disk", &Metrics::disk),
                      json::field("ram", &Metrics::ram)};
  }
};

// The aggregate line of /proc/stat, label first.
CpuSample parseCpuLine(std::string_view line);
// The text of /proc/meminfo.
MemoryReading parseMemInfo(std::string_view text);
// The busy share between two samples; 0 unless the total grew.
double cpuPercent(CpuSample first, CpuSample second);
// The share of memory in use; 0 when the total is unknown.
double ramPercent(MemoryReading memory);

CpuSample cpuTimes(const HostAccess& host);
MemoryReading memInfo(const HostAccess& host);

// Two CPU samples a second apart, then memory and disks.
Metrics collectMetrics(const HostAccess& host);
Metrics collectMetrics();

}  // namespace zanto
