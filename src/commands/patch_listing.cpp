#include "commands/patch_listing.h"

#include <string>

#include "base/text.h"

namespace zanto {
namespace {

constexpr std::string_view category = "Pacchetto";

std::string titleOf(std::string_view ref, std::string_view version) {
  std::string title;
  title.reserve(ref.size() + 1 + version.size());
  title.append(ref).append(" ").append(version);
  return title;
}

}  // namespace

std::vector<Patch> parseAptUpgradable(std::string_view listing) {
  std::vector<Patch> patches;
  for (const auto line : splitLines(listing)) {
    if (line.find('/') == std::string_view::npos) continue;
    if (line.starts_with("Listing") || line.starts_with("Elenco")) continue;
    const auto parts = fields(line);
    if (parts.empty()) continue;  // cannot happen: the line holds a "/"
    // name/suite1,suite2 version arch [upgradable from: old]
    const std::string_view first = parts[0];
    const std::string_view ref = first.substr(0, first.find('/'));
    const std::string_view version = parts.size() > 1 ? parts[1] : std::string_view{};
    const bool security = first.find("-security") != std::string_view::npos;
    patches.push_back(Patch{std::string(ref), titleOf(ref, version), security ? "Importante" : "Normale",
                            std::string(category)});
  }
  return patches;
}

std::vector<Patch> parseDnfCheckUpdate(std::string_view listing) {
  std::vector<Patch> patches;
  for (const auto line : splitLines(listing)) {
    const auto parts = fields(line);
    // name.arch version repository
    if (parts.size() != 3 || parts[0].find('.') == std::string_view::npos) continue;
    // An installed package, shown with "@" and the repository it came from
    // ("@System" when unknown): under "Obsoleting Packages" dnf indents, below
    // each obsoleting package, the one it replaces. That one is not on offer.
    if (parts[2].starts_with('@')) continue;
    patches.push_back(
        Patch{std::string(parts[0]), titleOf(parts[0], parts[1]), "Normale", std::string(category)});
  }
  return patches;
}

std::string scanSummary(std::size_t count) { return std::to_string(count) + " aggiornamenti disponibili"; }

}  // namespace zanto
