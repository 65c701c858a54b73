#include "host/inventory.h"

#include "base/build_info.h"
#include "base/text.h"
#include "exec/process_runner.h"
#include "exec/systemctl.h"
#include "host/local_net.h"
#include "host/metrics.h"
#include "host/numbers.h"
#include "host/os_release.h"

namespace zanto {

std::string parseCpuModel(std::string_view cpuinfo) {
  for (const auto line : splitLines(cpuinfo)) {
    if (!line.starts_with("model name") && !line.starts_with("Model")) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return std::string(trimSpace(line.substr(colon + 1)));
  }
  return {};
}

std::int32_t parseUptime(std::string_view uptime) {
  const auto columns = fields(uptime);
  return columns.empty() ? 0 : truncateToInt32(parseDecimal(columns[0]));
}

std::string firstField(std::string_view text) {
  const auto columns = fields(text);
  return columns.empty() ? std::string{} : std::string(columns[0]);
}

std::string osVersion(std::string_view prettyName, std::string_view kernelRelease) {
  std::string joined(prettyName);
  joined += " (kernel ";
  joined += kernelRelease;
  joined += ")";
  return std::string(trimSpace(joined));
}

std::string deviceType(const HostAccess& host, const ToolLimits& limits) {
  if (host.exists("/sys/class/power_supply/BAT0")) return "Portatile";
  return systemctl::getDefault(limits.time, limits.bound) == "graphical.target" ? "Postazione" : "Server";
}

Inventory collectInventory(const HostAccess& host, const ToolLimits& limits) {
  // The facts in the order they are gathered; the tools run one by one.
  auto hostname = host.hostName();
  auto release = osRelease(host);
  auto cpuModel = parseCpuModel(readFile(host, "/proc/cpuinfo"));
  const auto memory = memInfo(host);
  auto network = localNet(host);
  const auto uptime = parseUptime(readFile(host, "/proc/uptime"));
  auto lastUser = firstField(listing(limits.time, "who", {}, limits.bound));
  auto type = deviceType(host, limits);

  Inventory inventory;
  inventory.hostname = std::move(hostname);
  inventory.os = "Linux";
  inventory.osVersion = osVersion(release.prettyName, readFile(host, "/proc/sys/kernel/osrelease"));
  inventory.arch = buildArch;
  inventory.deviceType = std::move(type);
  inventory.cpuModel = std::move(cpuModel);
  inventory.cpuCores = host.cpuCount();
  inventory.ramTotal = memory.total;
  inventory.manufacturer = readFile(host, "/sys/class/dmi/id/sys_vendor");
  inventory.model = readFile(host, "/sys/class/dmi/id/product_name");
  inventory.serial = readFile(host, "/sys/class/dmi/id/product_serial");
  inventory.ipLocal = std::move(network.address);
  inventory.mac = std::move(network.hardwareAddress);
  inventory.lastUser = std::move(lastUser);
  inventory.uptimeS = uptime;
  inventory.agentVersion = agentVersion;
  inventory.disks = disks(host);
  inventory.software = software(limits);
  inventory.services = services(limits);
  inventory.distro = std::move(release.name);
  return inventory;
}

Inventory collectInventory() { return collectInventory(systemHost()); }

}  // namespace zanto
