// The full description of the machine that the server asks for from time to
// time and the inventory command prints: identity, system, hardware, network
// address, the logged-in user, uptime, disks, packages and services. Every
// fact that cannot be found is the empty text, 0 or an absent list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_fields.h"
#include "host/disks.h"
#include "host/host_access.h"
#include "host/services.h"
#include "host/software.h"
#include "host/tool_limits.h"

namespace zanto {

// The fields in the order they are filled; the JSON keys are declared, and
// so written, sorted.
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
  static constexpr auto jsonFields() {
    return std::tuple{json::field("agent_version", &Inventory::agentVersion),
                      json::field("arch", &Inventory::arch),
                      json::field("cpu_cores", &Inventory::cpuCores),
                      json::field("cpu_model", &Inventory::cpuModel),
                      json::field("device_type", &Inventory::deviceType),
                      json::field("disks", &Inventory::disks),
                      json::field("distro", &Inventory::distro),
                      json::field("hostname", &Inventory::hostname),
                      json::field("ip_local", &Inventory::ipLocal),
                      json::field("last_user", &Inventory::lastUser),
                      json::field("mac", &Inventory::mac),
                      json::field("manufacturer", &Inventory::manufacturer),
                      json::field("model", &Inventory::model),
                      json::field("os", &Inventory::os),
                      json::field("os_version", &Inventory::osVersion),
                      json::field("ram_total", &Inventory::ramTotal),
                      json::field("serial", &Inventory::serial),
                      json::field("services", &Inventory::services),
                      json::field("software", &Inventory::software),
                      json::field("uptime_s", &Inventory::uptimeS)};
  }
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
