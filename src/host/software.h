// The installed packages, from dpkg-query or else rpm: one entry per line of
// the tool's output that holds a tab, in output order.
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

struct SoftwareEntry {
  std::string name;
  std::string version;
  friend bool operator==(const SoftwareEntry&, const SoftwareEntry&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &SoftwareEntry::name),
                      json::field("version", &SoftwareEntry::version)};
  }
};

// No entry gives no list at all, written as null.
using SoftwareList = std::optional<std::vector<SoftwareEntry>>;

// Lines of "name<TAB>version"; a line without a tab gives nothing. At most
// `bound` entries, the first ones.
SoftwareList parseSoftware(std::string_view listing, const EntryBound& bound = {});

// dpkg-query when it is on PATH, else rpm, else no list.
SoftwareList software(const ToolLimits& limits = {});

}  // namespace zanto
