// Where a URL leads: its scheme, host and port, as the transport compares
// them (the identity headers go only to the caller's origin, and NO_PROXY
// is matched against the host and port).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto {

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets, as the URL writes it
  std::string port;    // always there: the scheme's default when the URL names none
  bool operator==(const Origin&) const = default;
};

// The origin of an http or https URL, or the error that makes it unusable
// (the URL is shown with its password hidden).
Result<Origin> parseOrigin(std::string_view url);

}  // namespace zanto
