#include "commands/patch_management.h"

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

PatchScanResult scanned(std::vector<Patch> patches) {
  auto summary = scanSummary(patches.size());
  return {std::move(patches), std::move(summary), 0};
}

}  // namespace

PatchScanResult patchScan(const CommandLimits& limits) {
  switch (packageManager()) {
    case PackageManager::apt:
      // A failed refresh still leaves the old index worth listing.
      (void)runCmd(limits.indexRefresh, "apt-get", {"update", "-qq"});
      return scanned(parseAptUpgradable(listing("apt", {"list", "--upgradable"})));
    case PackageManager::dnf:
      // check-update exits 100 when updates are pending: the code says nothing useful.
      return scanned(
          parseDnfCheckUpdate(runListing(limits.indexRefresh, "dnf", {"-q", "check-update"}).output));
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
