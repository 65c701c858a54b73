// The time limits of the programs that the command handlers run, and the
// most entries a scan lists. The defaults are the production limits; tests
// pass short ones to reach the timeout and bound paths without waiting.
#pragma once

#include <chrono>
#include <cstddef>

#include "exec/bounded_list.h"
#include "exec/process_runner.h"

namespace zanto {

struct CommandLimits {
  std::chrono::milliseconds reboot = std::chrono::seconds(60);
  std::chrono::milliseconds script = std::chrono::minutes(30);
  std::chrono::milliseconds indexRefresh = std::chrono::minutes(10);  // apt-get update, dnf check-update
  std::chrono::milliseconds aptListing = outputLimit;                 // apt list --upgradable
  std::chrono::milliseconds upgrade = std::chrono::hours(1);
  std::size_t patches = listingEntries;
};

}  // namespace zanto
