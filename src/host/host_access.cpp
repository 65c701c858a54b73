#include "host/host_access.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"

namespace zanto {
namespace {

UniqueFd openForReading(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// read(2) with interrupted calls retried.
ssize_t readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const auto n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::int32_t countUsableCpus() {
  // The mask must be at least as large as the kernel's: start at the
  // classic 1024 CPUs and double while the kernel says it is too small.
  struct FreeSet {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, FreeSet> set(CPU_ALLOC(cpus));
    if (!set) break;
    const auto size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
    if (errno != EINVAL) break;
  }
  const auto online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::int32_t>(online) : 1;
}

// Taken while the program starts, before anything can change the mask.
[[maybe_unused]] const std::int32_t cpuCountTakenAtStart = startupCpuCount();

// The room glibc's getifaddrs reserves behind sll_addr.
constexpr std::size_t longestLinkAddress = 24;

NetInterface& interfaceNamed(std::vector<NetInterface>& list, std::string_view name) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const NetInterface& i) { return i.name == name; });
  if (found != list.end()) return *found;
  auto& added = list.emplace_back();
  added.name = name;
  return added;
}

}  // namespace

std::int32_t startupCpuCount() {
  static const std::int32_t count = countUsableCpus();
  return count;
}

SystemHost::SystemHost(std::filesystem::path root) : root_(std::move(root)) {}

std::string SystemHost::underRoot(std::string_view path) const {
  std::string full = root_.string();
  while (!full.empty() && full.back() == '/') full.pop_back();
  if (!path.starts_with('/')) full += '/';
  full += path;
  return full;
}

std::string SystemHost::fileContent(std::string_view path) const {
  std::string content;
  const auto fd = openForReading(underRoot(path));
  if (!fd) return content;
  char buffer[16 * 1024];
  for (;;) {
    const auto n = readSome(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // the end, or an error: what came before stands
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::optional<std::string> SystemHost::firstLine(std::string_view path, std::size_t limit) const {
  const auto fd = openForReading(underRoot(path));
  if (!fd) return std::nullopt;
  std::string line;
  char buffer[4096];
  for (;;) {
    const auto room = std::min(sizeof buffer, limit - line.size());
    if (room == 0) return std::nullopt;  // no line feed within the limit
    const auto n = readSome(fd.get(), buffer, room);
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // The end of the file closes the last line; it still needs room for
      // the line feed it lacks.
      if (line.empty() || line.size() >= limit) return std::nullopt;
      break;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const auto newline = chunk.find('\n');
    line += chunk.substr(0, newline);
    if (newline != std::string_view::npos) break;
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

std::optional<FsStats> SystemHost::fileSystemStats(std::string_view mountPoint) const {
  // statfs64 keeps the block counts 64-bit on 32-bit builds too.
  struct statfs64 answer {};
  if (::statfs64(underRoot(mountPoint).c_str(), &answer) != 0) return std::nullopt;
  return FsStats{
      .blocks = static_cast<std::uint64_t>(answer.f_blocks),
      .freeBlocks = static_cast<std::uint64_t>(answer.f_bfree),
      .availableBlocks = static_cast<std::uint64_t>(answer.f_bavail),
      .blockSize = static_cast<std::uint64_t>(answer.f_bsize),
  };
}

bool SystemHost::exists(std::string_view path) const {
  struct stat status {};
  return ::stat(underRoot(path).c_str(), &status) == 0;
}

std::vector<NetInterface> SystemHost::interfaces() const {
  std::vector<NetInterface> list;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return list;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);
  for (const auto* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // An IPv4 address comes under its label, which for an alias is the
    // interface's name, a colon and a tag ("eth0:1"); the address still
    // belongs to the interface, and no interface name holds a colon.
    std::string_view name = entry->ifa_name;
    name = name.substr(0, name.find(':'));
    auto& interface = interfaceNamed(list, name);
    interface.up = (entry->ifa_flags & IFF_UP) != 0;
    interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const auto* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
      // glibc stores the address in a larger sockaddr_ll so that longer link
      // addresses (InfiniBand's 20 bytes) fit; sll_halen says how many came.
      const auto length = std::min<std::size_t>(link->sll_halen, longestLinkAddress);
      interface.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
    } else if (address->sa_family == AF_INET) {
      const auto* inet = reinterpret_cast<const sockaddr_in*>(address);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&inet->sin_addr);
      interface.addresses.emplace_back(bytes, bytes + 4);
    } else if (address->sa_family == AF_INET6) {
      const auto* inet6 = reinterpret_cast<const sockaddr_in6*>(address);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&inet6->sin6_addr);
      interface.addresses.emplace_back(bytes, bytes + 16);
    }
  }
  return list;
}

std::string SystemHost::hostName() const {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

std::int32_t SystemHost::cpuCount() const { return startupCpuCount(); }

void SystemHost::sleep(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

const HostAccess& systemHost() {
  static const SystemHost host("/");
  return host;
}

std::string readFile(const HostAccess& host, std::string_view path) {
  return std::string(trimSpace(host.fileContent(path)));
}

}  // namespace zanto
