// The agent's identity as the server knows it: sent in the "X-Agent-Id" and
// "X-Agent-Secret" headers of every exchange after enrollment.
#pragma once

#include <string>

namespace zanto {

struct Identity {
  std::string agentId;
  std::string secret;
};

}  // namespace zanto
