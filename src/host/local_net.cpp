#include "host/local_net.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace zanto {
namespace {

bool isVirtualLink(std::string_view name) {
  const std::string lowered = asciiLower(name);
  return lowered.starts_with("docker") || lowered.starts_with("veth") || lowered.starts_with("br-") ||
         lowered.find("vethernet") != std::string_view::npos;
}

// The IPv4 bytes of a 4-byte address or of an IPv4-mapped IPv6 one.
std::optional<std::array<std::uint8_t, 4>> ipv4Of(const std::vector<std::uint8_t>& address) {
  static constexpr std::array<std::uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::size_t offset = 0;
  if (address.size() == 16 && std::equal(mappedPrefix.begin(), mappedPrefix.end(), address.begin())) {
    offset = 12;
  } else if (address.size() != 4) {
    return std::nullopt;
  }
  return std::array<std::uint8_t, 4>{address[offset], address[offset + 1], address[offset + 2],
                                     address[offset + 3]};
}

std::string dotted(const std::array<std::uint8_t, 4>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

std::string hexColons(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ':';
    text += hexDigits[bytes[i] >> 4];
    text += hexDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace

LocalNet localNet(const std::vector<NetInterface>& interfaces) {
  for (const auto& interface : interfaces) {
    if (!interface.up || interface.loopback || interface.hardwareAddress.empty()) continue;
    if (isVirtualLink(interface.name)) continue;
    for (const auto& address : interface.addresses) {
      const auto ipv4 = ipv4Of(address);
      if (!ipv4 || ((*ipv4)[0] == 169 && (*ipv4)[1] == 254)) continue;
      return {dotted(*ipv4), hexColons(interface.hardwareAddress)};
    }
  }
  return {};
}

LocalNet localNet(const HostAccess& host) { return localNet(host.interfaces()); }

}  // namespace zanto
