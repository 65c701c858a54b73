// The `inventory` command: the inventory as indented JSON, then the metrics
// line, for an administrator at the console. Needs no configuration and no
// root: what the process may not read is simply empty.
#pragma once

#include <cstdio>
#include <string>

#include "host/host_access.h"
#include "host/metrics.h"

namespace zanto {

// A double in its shortest form that reads back the same: 20, 73.7, 0.5,
// with an exponent (1e-05, 1e+06) only below 1e-4 and from 1e6 up.
std::string shortestNumber(double value);

// "metriche: map[cpu:20 disk:73.7 ram:75]" and a line feed.
std::string metricsLine(const Metrics& metrics);

// Writes both to `out` and returns the exit status: 0, or 1 when `out` did not take all of it.
int runInventoryCommand(const HostAccess& host, std::FILE* out);
int runInventoryCommand();

}  // namespace zanto
