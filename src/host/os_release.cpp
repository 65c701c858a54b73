#include "host/os_release.h"

#include "base/text.h"

namespace zanto {

OsRelease parseOsRelease(std::string_view text) {
  OsRelease release;
  for (const auto line : splitLines(text)) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = line.substr(0, equals);
    auto value = line.substr(equals + 1);
    const auto first = value.find_first_not_of('"');
    value = first == std::string_view::npos ? std::string_view{}
                                            : value.substr(first, value.find_last_not_of('"') - first + 1);
    if (key == "NAME") release.name = value;
    if (key == "PRETTY_NAME") release.prettyName = value;
  }
  return release;
}

OsRelease osRelease(const HostAccess& host) { return parseOsRelease(readFile(host, "/etc/os-release")); }

}  // namespace zanto
