// The full description of the machine that the server asks for from time to
// time and the inventory command prints: identity, system, hardware, network
// address, the logged-in user, uptime, disks, packages and services. Every
// fact that cannot be found is the empty text, 0 or an absent list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/disks.h"
#include "host/host_access.h"
#include "host/services.h"
#include "host/software.h"
#include "host/tool_limits.h"

namespace zanto {

namespace json {
class Writer;
}

// The fields in the order they are filled; the JSON keys are written sorted.
struct Inventory {
  std::string hostname;
  std::string os;
  std::string osVersion;
  std::string arch;
  std::string deviceType;
  std::string cpuModel;
  std::int32_t cpuCores = 0;
  std::uint64_t ramTotal = 0;
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string ipLocal;
  std::string mac;
  std::string lastUser;
  std::int32_t uptimeS = 0;
  std::string agentVersion;
  DiskList disks;
  SoftwareList software;
  ServiceList services;
  std::string distro;
  friend bool operator==(const Inventory&, const Inventory&) = default;
  void writeJson(json::Writer& writer) const;
};

// The value of the first /proc/cpuinfo line that begins with "model name"
// (x86) or "Model" (ARM boards), trimmed; empty when there is none.
std::string parseCpuModel(std::string_view cpuinfo);
// Whole seconds of the first number of /proc/uptime.
std::int32_t parseUptime(std::string_view uptime);
// The first field of the text: the login name on who's first line.
std::string firstField(std::string_view text);
// The pretty name and the kernel release as "Name (kernel release)".
std::string osVersion(std::string_view prettyName, std::string_view kernelRelease);

// "Portatile" with a first battery, else "Postazione" for a graphical
// default target, else "Server".
std::string deviceType(const HostAccess& host, const ToolLimits& limits = {});

// The host's files through `host`, its tools (who, systemctl, dpkg-query or
// rpm) run from PATH within `limits`.
Inventory collectInventory(const HostAccess& host, const ToolLimits& limits = {});
Inventory collectInventory();

}  // namespace zanto
