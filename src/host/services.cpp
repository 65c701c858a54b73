#include "host/services.h"

#include "base/text.h"
#include "exec/systemctl.h"

namespace zanto {

ServiceList parseServices(std::string_view listing, const EntryBound& bound) {
  BoundedList<ServiceEntry> kept(bound);
  for (const auto line : eachLine(listing)) {
    const auto columns = fields(line);
    if (columns.size() < 4 || !kept.admit()) continue;
    auto name = columns[0];
    if (name.ends_with(".service")) name.remove_suffix(std::string_view(".service").size());
    ServiceEntry entry;
    entry.name = name;
    entry.display = join({columns.begin() + 4, columns.end()}, " ");
    entry.status = columns[3] == "running" ? "In esecuzione" : "Fermo";
    entry.start = columns[1];
    kept.keep(std::move(entry));
  }
  auto entries = std::move(kept).take();
  if (entries.empty()) return std::nullopt;
  return entries;
}

ServiceList services(const ToolLimits& limits) {
  if (!onPath("systemctl")) return std::nullopt;
  return parseServices(systemctl::listServices(limits.time, limits.bound), {"systemctl", limits.entries});
}

}  // namespace zanto
