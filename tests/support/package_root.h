// A machine whose packages a test may install, upgrade and remove with the
// real dpkg, apt, rpm and dnf, or whose /etc, /usr and /var files it may
// change (an /etc/hosts of its own). Made in the private mount namespace of a test's
// second run (see private_mounts.h): /etc, /usr and /var become overlays of
// the machine's own, whose upper layers lie on a tmpfs of this object's own,
// so everything the package tools write lands there and goes with the
// namespace. The test and the programs it starts see the merged places as
// the machine, and write them freely (hiding apt's sources is a remove):
//
//   TEST(Suite, Name) {
//     if (!testing::inPrivateMountNamespace()) { ...runAgainInPrivateMountNamespace()... }
//     PackageRoot machine;
//     std::filesystem::remove_all("/etc/apt/sources.list.d");  // only in the overlay
//     ... dpkg -i, apt-get, the agent ...
//   }
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_dir.h"

namespace zanto::testing {

class PackageRoot {
 public:
  static constexpr std::string_view places[] = {"/etc", "/usr", "/var"};

  // Covers the places. Throws std::runtime_error, before anything is
  // written, outside a private mount namespace or when a mount fails.
  PackageRoot();
  ~PackageRoot();
  PackageRoot(const PackageRoot&) = delete;
  PackageRoot& operator=(const PackageRoot&) = delete;

  // A directory on the same tmpfs, outside the places, for what the test
  // builds: packages, repositories.
  [[nodiscard]] std::filesystem::path scratch() const { return dir_.path() / "scratch"; }

 private:
  TempDir dir_;
};

}  // namespace zanto::testing
