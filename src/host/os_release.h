// The distribution's names from /etc/os-release.
#pragma once

#include <string>
#include <string_view>

#include "host/host_access.h"

namespace zanto {

struct OsRelease {
  std::string name;        // NAME
  std::string prettyName;  // PRETTY_NAME
  friend bool operator==(const OsRelease&, const OsRelease&) = default;
};

// Each line is cut at its first "="; the key must match exactly, from the
// start of the line. Double quotes are stripped from both ends of the
// value and nothing else is done to it, so single quotes stay.
OsRelease parseOsRelease(std::string_view text);

OsRelease osRelease(const HostAccess& host);

}  // namespace zanto
