// How long a host tool that a collector runs (who, systemctl, dpkg-query,
// rpm) may take, how much of its listing is read and how many entries a list
// made of it keeps. The defaults are the process runner's for `listing` and
// listingEntries; tests pass a shorter time or smaller bounds to reach a
// hanging or a flooding tool without waiting for either.
#pragma once

#include <chrono>
#include <cstddef>

#include "exec/bounded_list.h"
#include "exec/process_runner.h"

namespace zanto {

struct ToolLimits {
  std::chrono::milliseconds time = outputLimit;
  std::size_t bound = listingBound;
  std::size_t entries = listingEntries;
};

}  // namespace zanto
