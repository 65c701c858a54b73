// The machine's primary IPv4 address and the hardware address of the
// interface that carries it: the first usable address of the first usable
// interface, in the order the system lists them.
#pragma once

#include <string>
#include <vector>

#include "host/host_access.h"

namespace zanto {

struct LocalNet {
  std::string address;          // dotted decimal, or empty
  std::string hardwareAddress;  // lower-case hex bytes joined by ":", or empty
  friend bool operator==(const LocalNet&, const LocalNet&) = default;
};

// Interfaces that are down, loopback, without a hardware address, or named
// like container and bridge links (docker*, veth*, br-*, *vEthernet*) are
// passed over, and so are link-local and IPv6 addresses; an IPv4-mapped IPv6
// address counts as IPv4. Both texts are empty when nothing qualifies.
LocalNet localNet(const std::vector<NetInterface>& interfaces);

LocalNet localNet(const HostAccess& host);

}  // namespace zanto
