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
  std::vector<Patch> patches;  // in the order of the listing, at most limits.patches
  std::string summary;         // "<n> aggiornamenti disponibili", or why the listing failed
  std::int32_t exitCode = 0;   // 1 when the listing failed
};

// Refreshes the package index (apt only; its result is not reported) and
// lists what it offers. A listing that fails by its own status (apt list:
// any but 0; dnf check-update: any but 0 and 100) or by its time limit
// gives exit code 1, the entries read before it failed, and a summary that
// names the program, how it ended, the count read and its last words. Uses
// limits.indexRefresh (apt-get update, dnf check-update), limits.aptListing
// and limits.patches.
PatchScanResult patchScan(const CommandLimits& limits = {});

// Installs every pending update and returns the package manager's Outcome.
// On apt hosts DEBIAN_FRONTEND=noninteractive is set for every program the
// agent starts from then on. Uses limits.upgrade.
Outcome patchInstall(const CommandLimits& limits = {});

}  // namespace zanto
