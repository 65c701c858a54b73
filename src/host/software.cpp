#include "host/software.h"

#include "base/text.h"
#include "exec/process_runner.h"

namespace zanto {

SoftwareList parseSoftware(std::string_view listing, const EntryBound& bound) {
  BoundedList<SoftwareEntry> kept(bound);
  for (const auto line : eachLine(listing)) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (kept.admit()) kept.keep({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  auto entries = std::move(kept).take();
  if (entries.empty()) return std::nullopt;
  return entries;
}

namespace {

SoftwareList listedBy(std::string_view tool, const std::vector<std::string>& arguments,
                      const ToolLimits& limits) {
  return parseSoftware(listing(limits.time, tool, arguments, limits.bound), {tool, limits.entries});
}

}  // namespace

SoftwareList software(const ToolLimits& limits) {
  // Presence alone picks the tool: rpm is never asked once dpkg-query is there.
  if (onPath("dpkg-query")) return listedBy("dpkg-query", {"-W", "-f=${Package}\t${Version}\n"}, limits);
  if (onPath("rpm")) return listedBy("rpm", {"-qa", "--qf", "%{NAME}\t%{VERSION}-%{RELEASE}\n"}, limits);
  return std::nullopt;
}

}  // namespace zanto
