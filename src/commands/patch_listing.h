// Reading the package managers' listings of pending updates into Patch
// entries, and the one-line summary of a scan, whole or failed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commands/patch.h"
#include "exec/bounded_list.h"

namespace zanto {

// Whether a line of `apt list --upgradable` lists an update: one with a "/"
// that is neither a header ("Listing...", "Elenco...") nor one of apt's own
// messages ("E:", "W:", "N:" at its start), whose words may hold a path.
bool aptListsUpdate(std::string_view line);

// Whether a line of `dnf -q check-update` (yum's alike) lists an update:
// exactly three fields, the first holding a "." (name.arch version
// repository), but for an installed package ("@" before its repository),
// which an obsoleting one replaces.
bool dnfListsUpdate(std::string_view line);

// The entries of those lines, in the order of the listing; at most `bound`,
// the first ones.
std::vector<Patch> parseAptUpgradable(std::string_view listing, const EntryBound& bound = {});
std::vector<Patch> parseDnfCheckUpdate(std::string_view listing, const EntryBound& bound = {});

// What a failed listing says of its failure, trimmed: the first error line
// ("E: ..." of apt, "Error: ..." of dnf), else the last line that is neither
// blank, nor a header, nor an update (such as the runner's reason when the
// program could not be run). Empty when there is none.
std::string_view failureWords(std::string_view listing, bool (*listsUpdate)(std::string_view));

// "<count> aggiornamenti disponibili", plural for every count.
std::string scanSummary(std::size_t count);

// The summary of a scan whose listing failed, one line such as "elenco
// degli aggiornamenti non riuscito (apt list: stato 100); 2 aggiornamenti
// letti prima dell'errore: E: ...". `reason` says how the listing program
// `listing` ended; `words`, what it said of its failure, is escaped for one
// line and cut to a short bound (nothing when empty).
std::string failedScanSummary(std::string_view listing, std::string_view reason, std::size_t read,
                              std::string_view words);

}  // namespace zanto
