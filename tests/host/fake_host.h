// A host for the collectors' tests: the files of a fixture tree (through the
// real reader) and tables for what a tree cannot hold: statfs answers, the
// network interfaces, the host name and the CPU count. It records every
// statfs query and pause it is asked for. The host's tools are stand-ins on
// PATH (support/fake_tools.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_access.h"
#include "support/fake_tools.h"

namespace zanto::testing {

inline std::filesystem::path fixtureRoot(std::string_view machine) {
  return std::filesystem::path(ZANTO_SOURCE_DIR) / "tests/fixtures/host" / machine / "root";
}

inline std::filesystem::path fixtureFile(std::string_view machine, std::string_view name) {
  return std::filesystem::path(ZANTO_SOURCE_DIR) / "tests/fixtures/host" / machine / name;
}

// The collectors' tool runs as the stand-ins log them.
inline constexpr std::string_view whoCall = "who";
inline constexpr std::string_view defaultCall = "systemctl [get-default]";
inline constexpr std::string_view dpkgCall = "dpkg-query [-W] [-f=${Package}\t${Version}\n]";
inline constexpr std::string_view rpmCall = "rpm [-qa] [--qf] [%{NAME}\t%{VERSION}-%{RELEASE}\n]";
inline constexpr std::string_view listCall =
    "systemctl [list-units] [--type=service] [--all] [--no-legend] [--plain] [--no-pager]";

// A systemctl stand-in that prints `defaultTarget` for get-default and
// `units` for list-units, and exits with `status`.
inline void addSystemctl(FakeTools& tools, std::string_view defaultTarget, std::string_view units,
                         int status = 0) {
  tools.addScript("systemctl", "case $1 in get-default) printf '%s' " + shellQuoted(defaultTarget) +
                                   ";; list-units) printf '%s' " + shellQuoted(units) + ";; esac\nexit " +
                                   std::to_string(status));
}

// The lines of the stand-ins' call log for `calls`, one call a line, except
// that a line feed in an argument (dpkg-query's format ends in one) breaks its
// call's line there.
inline std::vector<std::string> callLines(std::initializer_list<std::string_view> calls) {
  std::vector<std::string> lines;
  for (const auto call : calls) {
    for (std::size_t at = 0;;) {
      const auto end = call.find('\n', at);
      lines.emplace_back(call.substr(at, end - at));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  }
  return lines;
}

class FakeHost : public SystemHost {
 public:
  explicit FakeHost(std::filesystem::path root) : SystemHost(std::move(root)) {}

  std::map<std::string, FsStats, std::less<>> fileSystems;  // mount point -> answer; absent fails
  std::vector<NetInterface> links;
  std::string name;
  std::int32_t cpus = 1;

  mutable std::deque<std::optional<std::string>> statLines;  // when set, successive first lines of /proc/stat
  mutable std::vector<std::string> queries;
  mutable std::vector<std::chrono::milliseconds> pauses;

  std::optional<std::string> firstLine(std::string_view path, std::size_t limit) const override {
    if (path != "/proc/stat" || statLines.empty()) return SystemHost::firstLine(path, limit);
    auto line = statLines.front();
    statLines.pop_front();
    return line;
  }
  std::optional<FsStats> fileSystemStats(std::string_view mountPoint) const override {
    queries.emplace_back(mountPoint);
    const auto found = fileSystems.find(mountPoint);
    if (found == fileSystems.end()) return std::nullopt;
    return found->second;
  }
  std::vector<NetInterface> interfaces() const override { return links; }
  std::string hostName() const override { return name; }
  std::int32_t cpuCount() const override { return cpus; }
  void sleep(std::chrono::milliseconds duration) const override { pauses.push_back(duration); }
};

}  // namespace zanto::testing
