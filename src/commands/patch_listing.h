// Reading the package managers' listings of pending updates into Patch
// entries, and the one-line summary of a scan.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commands/patch.h"

namespace zanto {

// The entries of `apt list --upgradable`, in the order of its lines. Header
// lines ("Listing...", "Elenco...") and any line without a "/" (apt's own
// warnings, error texts) give nothing.
std::vector<Patch> parseAptUpgradable(std::string_view listing);

// The entries of `dnf -q check-update`: every line of exactly three fields
// whose first field holds a "." (name.arch version repository), but for an
// installed package ("@" before its repository), which an obsoleting one
// replaces.
std::vector<Patch> parseDnfCheckUpdate(std::string_view listing);

// "<count> aggiornamenti disponibili", plural for every count.
std::string scanSummary(std::size_t count);

}  // namespace zanto
