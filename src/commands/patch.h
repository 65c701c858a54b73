// One pending package update as reported to the server, and the parsers
// that read the package managers' listings into such entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zanto {

namespace json {
class Writer;
}

struct Patch {
  std::string ref;       // the package (dnf: with its architecture)
  std::string title;     // ref, a blank, the version on offer
  std::string severity;  // "Importante" or "Normale"
  std::string category;  // always "Pacchetto"

  // Keys in field order: ref, title, severity, category.
  void writeJson(json::Writer& writer) const;

  friend bool operator==(const Patch&, const Patch&) = default;
};

// The entries of `apt list --upgradable`, in the order of its lines. Header
// lines ("Listing...", "Elenco...") and any line without a "/" (apt's own
// warnings, error texts) give nothing.
std::vector<Patch> parseAptUpgradable(std::string_view listing);

// The entries of `dnf -q check-update`: every line of exactly three fields
// whose first field holds a "." (name.arch version repository).
std::vector<Patch> parseDnfCheckUpdate(std::string_view listing);

// "<count> aggiornamenti disponibili", plural for every count.
std::string scanSummary(std::size_t count);

}  // namespace zanto
