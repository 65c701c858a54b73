// How long a host tool that a collector runs (who, systemctl, dpkg-query,
// rpm) may take, and how much of its listing is read. The defaults are the
// process runner's for `listing`; tests pass a shorter time or a smaller
// bound to reach a hanging or a flooding tool without waiting for either.
#pragma once

#include <chrono>
#include <cstddef>

#include "exec/process_runner.h"

namespace zanto {

struct ToolLimits {
  std::chrono::milliseconds time = outputLimit;
  std::size_t bound = listingBound;
};

}  // namespace zanto
