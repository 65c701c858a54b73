#include "server/no_proxy_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace zanto {
namespace {

// A decimal port, 1 to 65535, and nothing else.
std::optional<unsigned> parsePort(std::string_view text) {
  unsigned port = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size())
    return std::nullopt;
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

// One trailing dot names the same host ("example.com." is "example.com").
std::string_view withoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

}  // namespace

std::optional<NoProxyList::Address> NoProxyList::parseAddress(std::string_view text) {
  // An IPv6 address may carry its zone ("fe80::1%25eth0" in a URL): the zone
  // does not change which address it is.
  text = text.substr(0, text.find('%'));
  const std::string terminated(text);
  Address address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return address;
}

std::optional<NoProxyList::Entry> NoProxyList::parseEntry(std::string_view text) {
  Entry entry;
  std::string_view host = text;
  if (host.starts_with('[')) {
    // "[::1]" or "[::1]:8080": the brackets keep the address's colons apart from the port's.
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      entry.port = parsePort(after.substr(1));
      if (!entry.port) return std::nullopt;
    }
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // One colon ends a name or an IPv4 address and starts a port; more than
    // one belong to a bare IPv6 address, which cannot carry a port.
    const std::size_t colon = host.find(':');
    entry.port = parsePort(host.substr(colon + 1));
    if (!entry.port) return std::nullopt;
    host = host.substr(0, colon);
  }

  const std::size_t slash = host.find('/');
  if (const auto address = parseAddress(host.substr(0, slash))) {
    entry.address = *address;
    const int width = address->family == AF_INET ? 32 : 128;
    entry.prefixBits = width;
    if (slash != std::string_view::npos) {
      const std::string_view bits = host.substr(slash + 1);
      const auto parsed = std::from_chars(bits.data(), bits.data() + bits.size(), entry.prefixBits);
      if (bits.empty() || parsed.ec != std::errc{} || parsed.ptr != bits.data() + bits.size() ||
          entry.prefixBits < 0 || entry.prefixBits > width) {
        return std::nullopt;
      }
    }
    return entry;
  }
  if (slash != std::string_view::npos) return std::nullopt;

  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with('.')) host.remove_prefix(1);
  host = withoutTrailingDot(host);
  if (host.empty() || host.find_first_of("*[]") != std::string_view::npos) return std::nullopt;
  entry.name = std::string(host);
  return entry;
}

NoProxyList::NoProxyList(std::string_view list) {
  const std::string lowered = asciiLower(list);
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find_first_of(", \t"), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (token.empty()) continue;
    if (token == "*") {
      everyHost_ = true;
      continue;
    }
    if (auto entry = parseEntry(token)) entries_.push_back(std::move(*entry));
  }
}

bool NoProxyList::matches(const Origin& origin) const {
  if (everyHost_) return true;
  std::string_view host = origin.host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  host = withoutTrailingDot(host);
  const std::optional<Address> address = parseAddress(host);
  const std::optional<unsigned> port = parsePort(origin.port);

  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    if (entry.port && entry.port != port) return false;
    if (!entry.name.empty()) {
      if (address) return false;
      return host == entry.name || (host.size() > entry.name.size() && host.ends_with(entry.name) &&
                                    host[host.size() - entry.name.size() - 1] == '.');
    }
    if (!address || address->family != entry.address.family) return false;
    const auto whole = static_cast<std::size_t>(entry.prefixBits / 8);
    if (!std::equal(entry.address.bytes.begin(),
                    entry.address.bytes.begin() + static_cast<std::ptrdiff_t>(whole),
                    address->bytes.begin())) {
      return false;
    }
    const int left = entry.prefixBits % 8;
    if (left == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - left));
    return ((entry.address.bytes.at(whole) ^ address->bytes.at(whole)) & mask) == 0;
  });
}

}  // namespace zanto
