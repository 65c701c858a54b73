// The agent's identity as the server knows it: sent in the "X-Agent-Id" and
// "X-Agent-Secret" headers of every exchange after enrollment.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace zanto {

struct Identity {
  std::string agentId;
  std::string secret;
};

// Whether `value` can be sent as a header's value. Field values may not hold
// control characters; a line break would start a header of its own.
inline bool fitsInHeader(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Why an identity that fails fitsInHeader is refused.
inline constexpr std::string_view unsendableIdentity =
    "l'identità dell'agente contiene un carattere che non può stare in un'intestazione HTTP";

}  // namespace zanto
