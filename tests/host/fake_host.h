// A host for the collectors' tests: the files of a fixture tree (through the
// real reader) and tables for what a tree cannot hold: statfs answers, the
// network interfaces, the host name, the CPU count and the host's tools. It
// records every tool run, statfs query and pause it is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host_access.h"

namespace zanto::testing {

inline std::filesystem::path fixtureRoot(std::string_view machine) {
  return std::filesystem::path(ZANTO_SOURCE_DIR) / "tests/fixtures/host" / machine / "root";
}

inline std::filesystem::path fixtureFile(std::string_view machine, std::string_view name) {
  return std::filesystem::path(ZANTO_SOURCE_DIR) / "tests/fixtures/host" / machine / name;
}

using Invocation = std::vector<std::string>;  // the program, then its arguments

class FakeHost : public SystemHost {
 public:
  explicit FakeHost(std::filesystem::path root) : SystemHost(std::move(root)) {}

  std::map<std::string, FsStats, std::less<>> fileSystems;  // mount point -> answer; absent fails
  std::vector<NetInterface> links;
  std::string name;
  std::int32_t cpus = 1;
  std::map<Invocation, std::string> tools;  // a program is on PATH when one of its runs is listed

  mutable std::deque<std::optional<std::string>> statLines;  // when set, successive first lines of /proc/stat
  mutable std::vector<Invocation> runs;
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
  std::string listing(std::string_view program, const std::vector<std::string>& arguments) const override {
    Invocation invocation{std::string(program)};
    invocation.insert(invocation.end(), arguments.begin(), arguments.end());
    runs.push_back(invocation);
    if (!onPath(program)) return "exec: \"" + std::string(program) + "\": executable file not found in $PATH";
    const auto found = tools.find(invocation);
    return found == tools.end() ? std::string{} : found->second;
  }
  bool onPath(std::string_view program) const override {
    for (const auto& [invocation, text] : tools) {
      if (invocation.front() == program) return true;
    }
    return false;
  }
  std::string defaultTarget() const override { return listing("systemctl", {"get-default"}); }
  std::string serviceListing() const override {
    return listing("systemctl",
                   {"list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"});
  }
  void sleep(std::chrono::milliseconds duration) const override { pauses.push_back(duration); }
};

}  // namespace zanto::testing
