// The hosts that NO_PROXY sends direct, parsed once when a client is made.
// Entries are separated by commas or blanks and compared without regard to
// case:
//   *                     every host
//   example.com           that host and every name under it (.example.com
//                         and *.example.com alike)
//   192.0.2.7, ::1        that address (an IPv6 one also as [::1])
//   10.0.0.0/8, fd00::/8  every address in that range
// Any of them but * may end in :PORT ([::1]:8080 for an IPv6 address): the
// entry then holds for that port alone, a URL without a port having its
// scheme's (80, 443). Names match only names and addresses only addresses;
// an entry that reads as none of these is skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/origin.h"

namespace zanto {

class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list = {});

  // Whether a request to `origin` goes direct.
  [[nodiscard]] bool matches(const Origin& origin) const;

 private:
  struct Address {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
  };
  struct Entry {
    std::string name;              // empty for an address or a range
    Address address;               // the first address of the range
    int prefixBits = 0;            // the bits of `address` that must agree
    std::optional<unsigned> port;  // only this port when given
  };

  static std::optional<Address> parseAddress(std::string_view text);
  static std::optional<Entry> parseEntry(std::string_view text);

  bool everyHost_ = false;
  std::vector<Entry> entries_;
};

}  // namespace zanto
