#include "commands/patch_listing.h"

#include <string>

#include "base/escape.h"
#include "base/text.h"

namespace zanto {
namespace {

constexpr std::string_view category = "Pacchetto";

// What a failed scan's summary keeps of the tool's last words: a line's
// worth, for an error message, never a flood.
constexpr std::size_t wordsBound = 200;

std::string titleOf(std::string_view ref, std::string_view version) {
  std::string title;
  title.reserve(ref.size() + 1 + version.size());
  title.append(ref).append(" ").append(version);
  return title;
}

// apt's header above the packages, in English or Italian.
bool isHeader(std::string_view line) { return line.starts_with("Listing") || line.starts_with("Elenco"); }

template <typename MakePatch>
std::vector<Patch> patchesOf(std::string_view listing, const EntryBound& bound,
                             bool (*listsUpdate)(std::string_view), MakePatch makePatch) {
  BoundedList<Patch> kept(bound);
  for (const auto line : eachLine(listing)) {
    if (listsUpdate(line) && kept.admit()) kept.keep(makePatch(fields(line)));
  }
  return std::move(kept).take();
}

}  // namespace

bool aptListsUpdate(std::string_view line) {
  if (line.find('/') == std::string_view::npos) return false;
  if (isHeader(line)) return false;
  // "E: Could not open lock file /var/lib/dpkg/lock-frontend ...": an error, not a package.
  return !line.starts_with("E:") && !line.starts_with("W:") && !line.starts_with("N:");
}

bool dnfListsUpdate(std::string_view line) {
  const auto parts = fields(line);
  // name.arch version repository
  if (parts.size() != 3 || parts[0].find('.') == std::string_view::npos) return false;
  // An installed package, shown with "@" and the repository it came from
  // ("@System" when unknown): under "Obsoleting Packages" dnf indents, below
  // each obsoleting package, the one it replaces. That one is not on offer.
  return !parts[2].starts_with('@');
}

std::vector<Patch> parseAptUpgradable(std::string_view listing, const EntryBound& bound) {
  return patchesOf(listing, bound, aptListsUpdate, [](const std::vector<std::string_view>& parts) {
    // name/suite1,suite2 version arch [upgradable from: old]; the line holds a "/", so a field
    const std::string_view first = parts[0];
    const std::string_view ref = first.substr(0, first.find('/'));
    const std::string_view version = parts.size() > 1 ? parts[1] : std::string_view{};
    const bool security = first.find("-security") != std::string_view::npos;
    return Patch{std::string(ref), titleOf(ref, version), security ? "Importante" : "Normale",
                 std::string(category)};
  });
}

std::vector<Patch> parseDnfCheckUpdate(std::string_view listing, const EntryBound& bound) {
  return patchesOf(listing, bound, dnfListsUpdate, [](const std::vector<std::string_view>& parts) {
    return Patch{std::string(parts[0]), titleOf(parts[0], parts[1]), "Normale", std::string(category)};
  });
}

std::string_view failureWords(std::string_view listing, bool (*listsUpdate)(std::string_view)) {
  std::string_view last;
  for (const auto line : eachLine(listing)) {
    const auto trimmed = trimSpace(line);
    if (trimmed.starts_with("E:") || trimmed.starts_with("Error:")) return trimmed;
    if (trimmed.empty() || isHeader(line) || listsUpdate(line)) continue;
    last = trimmed;
  }
  return last;
}

std::string scanSummary(std::size_t count) { return std::to_string(count) + " aggiornamenti disponibili"; }

std::string failedScanSummary(std::string_view listing, std::string_view reason, std::size_t read,
                              std::string_view words) {
  std::string summary = "elenco degli aggiornamenti non riuscito (";
  summary.append(listing).append(": ").append(reason).append("); ");
  summary.append(std::to_string(read)).append(" aggiornamenti letti prima dell'errore");
  if (words.empty()) return summary;
  summary.append(": ");
  if (appendEscaped(summary, words, Escaping::line, wordsBound) < words.size())
    summary.append("\xE2\x80\xA6");
  return summary;
}

}  // namespace zanto
