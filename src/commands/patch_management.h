// Pending updates through the host's package manager: apt (apt-get and apt)
// where apt-get is on PATH, otherwise dnf; with neither, "Gestore pacchetti
// non supportato" and exit code 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_limits.h"
#include "commands/patch.h"
#include "exec/process_runner.h"

namespace zanto {

struct PatchScanResult {
  std::vector<Patch> patches;  // in the order of the listing
  std::string summary;         // "<n> aggiornamenti disponibili"
  std::int32_t exitCode = 0;
};

// Refreshes the package index (apt only; its result is not reported) and
// lists what it offers. Uses limits.indexRefresh.
PatchScanResult patchScan(const CommandLimits& limits = {});

// Installs every pending update and returns the package manager's Outcome.
// On apt hosts DEBIAN_FRONTEND=noninteractive is set for every program the
// agent starts from then on. Uses limits.upgrade.
Outcome patchInstall(const CommandLimits& limits = {});

}  // namespace zanto
