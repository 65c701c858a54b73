#include "commands/patch_management.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "commands/patch_listing.h"

namespace zanto {
namespace {

enum class PackageManager { apt, dnf, none };

constexpr std::string_view unsupported = "Gestore pacchetti non supportato";

PackageManager packageManager() {
  if (onPath("apt-get")) return PackageManager::apt;
  if (onPath("dnf")) return PackageManager::dnf;
  return PackageManager::none;
}

// How a listing program that failed ended, in the summary's words.
std::string endedAs(const Outcome& listed, std::chrono::milliseconds limit) {
  if (listed.exitCode == 124) return "interrotto dopo " + limitText(limit);
  if (listed.exitCode == -1) return "terminato da un segnale";
  return "stato " + std::to_string(listed.exitCode);
}

// One package manager's listing of pending updates, and how to read it.
struct UpdateListing {
  std::string_view program;
  std::vector<std::string> arguments;
  std::string name;  // the program and its verb, as a failed scan's summary names them
  std::chrono::milliseconds limit;
  bool (*listedWhole)(std::int32_t exitCode);
  bool (*listsUpdate)(std::string_view line);
  std::vector<Patch> (*parse)(std::string_view listing, const EntryBound& bound);
};

// The entries of the listing and the summary: a listing that failed keeps
// the entries read before it failed, exit code 1 and a summary that says so.
PatchScanResult scan(const UpdateListing& how, std::size_t most) {
  const auto listed = runListing(how.limit, how.program, how.arguments);
  const auto text = trimSpace(listed.output);
  auto patches = how.parse(text, {how.program, most});
  if (how.listedWhole(listed.exitCode)) {
    auto summary = scanSummary(patches.size());
    return {std::move(patches), std::move(summary), 0};
  }
  // At the time limit the last line is the runner's own notice, which the reason already says.
  const auto words = listed.exitCode == 124 ? std::string_view{} : failureWords(text, how.listsUpdate);
  auto summary = failedScanSummary(how.name, endedAs(listed, how.limit), patches.size(), words);
  return {std::move(patches), std::move(summary), 1};
}

PatchScanResult aptScan(const CommandLimits& limits) {
  // A failed refresh still leaves the old index worth listing.
  (void)runCmd(limits.indexRefresh, "apt-get", {"update", "-qq"});
  return scan({"apt",
               {"list", "--upgradable"},
               "apt list",
               limits.aptListing,
               [](std::int32_t exitCode) { return exitCode == 0; },
               aptListsUpdate,
               parseAptUpgradable},
              limits.patches);
}

// dnf's check-update, and yum's, which reads the same: 0 when nothing is
// pending, 100 when updates are, anything else a failure.
PatchScanResult checkUpdateScan(std::string_view manager, const CommandLimits& limits) {
  return scan({manager,
               {"-q", "check-update"},
               std::string(manager) + " check-update",
               limits.indexRefresh,
               [](std::int32_t exitCode) { return exitCode == 0 || exitCode == 100; },
               dnfListsUpdate,
               parseDnfCheckUpdate},
              limits.patches);
}

}  // namespace

PatchScanResult patchScan(const CommandLimits& limits) {
  switch (packageManager()) {
    case PackageManager::apt:
      return aptScan(limits);
    case PackageManager::dnf:
      return checkUpdateScan("dnf", limits);
    case PackageManager::none:
      break;
  }
  return {{}, std::string(unsupported), 1};
}

Outcome patchInstall(const CommandLimits& limits) {
  switch (packageManager()) {
    case PackageManager::apt:
      // Left set for the rest of the process: any later apt run, from a
      // script included, must not stop at a debconf prompt either.
      setEnvironmentVariable("DEBIAN_FRONTEND", "noninteractive");
      return runCmd(limits.upgrade, "apt-get", {"-y", "-o", "Dpkg::Options::=--force-confold", "upgrade"});
    case PackageManager::dnf:
      return runCmd(limits.upgrade, "dnf", {"-y", "upgrade"});
    case PackageManager::none:
      break;
  }
  return {std::string(unsupported), 1};
}

}  // namespace zanto
