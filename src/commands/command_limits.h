// The time limits of the programs that the command handlers run. The
// defaults are the production limits; tests pass short ones to reach the
// timeout paths without waiting.
#pragma once

#include <chrono>

namespace zanto {

struct CommandLimits {
  std::chrono::milliseconds reboot = std::chrono::seconds(60);
  std::chrono::milliseconds script = std::chrono::minutes(30);
  std::chrono::milliseconds indexRefresh = std::chrono::minutes(10);  // apt-get update, dnf check-update
  std::chrono::milliseconds upgrade = std::chrono::hours(1);
};

}  // namespace zanto
