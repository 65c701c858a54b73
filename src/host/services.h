// The systemd services, from systemctl list-units: one entry per line of at
// least four columns, in output order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "exec/bounded_list.h"
#include "host/tool_limits.h"

namespace zanto {

struct ServiceEntry {
  std::string name;     // the unit without its ".service" ending
  std::string display;  // the description, blanks collapsed
  std::string status;   // "In esecuzione" or "Fermo"
  std::string start;    // the LOAD column
  friend bool operator==(const ServiceEntry&, const ServiceEntry&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("display", &ServiceEntry::display),
                      json::field("name", &ServiceEntry::name), json::field("start", &ServiceEntry::start),
                      json::field("status", &ServiceEntry::status)};
  }
};

// No entry gives no list at all, written as null.
using ServiceList = std::optional<std::vector<ServiceEntry>>;

// Lines of the columns UNIT LOAD ACTIVE SUB DESCRIPTION. At most `bound`
// entries, the first ones.
ServiceList parseServices(std::string_view listing, const EntryBound& bound = {});

// systemctl's listing when systemctl is on PATH, else no list.
ServiceList services(const ToolLimits& limits = {});

}  // namespace zanto
