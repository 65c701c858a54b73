#include "host/metrics.h"

#include <chrono>

#include "base/text.h"
#include "host/disks.h"
#include "host/numbers.h"

namespace zanto {

CpuSample parseCpuLine(std::string_view line) {
  const auto columns = fields(line);
  CpuSample sample;
  // Column 0 is the label; idle and iowait are the fourth and fifth counters.
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const auto value = parseCounter(columns[i]);
    sample.total += value;
    if (i == 4 || i == 5) sample.idle += value;
  }
  return sample;
}

MemoryReading parseMemInfo(std::string_view text) {
  MemoryReading memory;
  for (const auto line : splitLines(text)) {
    const auto columns = fields(line);
    if (columns.size() < 2) continue;
    // The unit column always says kB.
    const auto bytes = parseCounter(columns[1]) * 1024;
    if (columns[0] == "MemTotal:") memory.total = bytes;
    if (columns[0] == "MemAvailable:") memory.available = bytes;
  }
  return memory;
}

double cpuPercent(CpuSample first, CpuSample second) {
  if (second.total <= first.total) return 0;
  const auto idle = static_cast<double>(second.idle - first.idle);
  const auto total = static_cast<double>(second.total - first.total);
  return roundToTenth(100 * (1 - idle / total));
}

double ramPercent(MemoryReading memory) {
  if (memory.total == 0) return 0;
  return roundToTenth(static_cast<double>(memory.total - memory.available) /
                      static_cast<double>(memory.total) * 100);
}

CpuSample cpuTimes(const HostAccess& host) {
  const auto line = host.firstLine("/proc/stat", firstLineLimit);
  return line ? parseCpuLine(*line) : CpuSample{};
}

MemoryReading memInfo(const HostAccess& host) { return parseMemInfo(readFile(host, "/proc/meminfo")); }

Metrics collectMetrics(const HostAccess& host) {
  const auto first = cpuTimes(host);
  host.sleep(std::chrono::seconds(1));
  const auto second = cpuTimes(host);
  Metrics metrics;
  metrics.cpu = cpuPercent(first, second);
  metrics.ram = ramPercent(memInfo(host));
  metrics.disk = fullestDisk(disks(host));
  return metrics;
}

Metrics collectMetrics() { return collectMetrics(systemHost()); }

}  // namespace zanto
