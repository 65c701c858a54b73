#include "host/software.h"

#include "base/text.h"
#include "exec/process_runner.h"

namespace zanto {

SoftwareList parseSoftware(std::string_view listing) {
  std::vector<SoftwareEntry> entries;
  for (const auto line : splitLines(listing)) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    entries.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

SoftwareList software(const ToolLimits& limits) {
  // Presence alone picks the tool: rpm is never asked once dpkg-query is there.
  if (onPath("dpkg-query")) {
    return parseSoftware(
        listing(limits.time, "dpkg-query", {"-W", "-f=${Package}\t${Version}\n"}, limits.bound));
  }
  if (onPath("rpm")) {
    return parseSoftware(
        listing(limits.time, "rpm", {"-qa", "--qf", "%{NAME}\t%{VERSION}-%{RELEASE}\n"}, limits.bound));
  }
  return std::nullopt;
}

}  // namespace zanto
