// The records the agent reads from the management server's replies. A
// missing or null key leaves its field empty, 0 or false; an integer with a
// fraction or outside the signed 32-bit range fails the whole reply.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "commands/command.h"

namespace zanto {

// The reply to "/api/agent/enroll": the identity the agent keeps from then on.
struct EnrollReply {
  std::string agentId;
  std::string secret;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("agent_id", &EnrollReply::agentId),
                      json::field("secret", &EnrollReply::secret)};
  }
};

// The reply to "/api/agent/checkin".
struct CheckinResp {
  std::vector<Command> commands;  // missing or null: none
  std::int32_t interval = 0;      // seconds to the next check-in; below 15 changes nothing
  bool inventoryDue = false;      // the next check-in carries the inventory

  static constexpr auto jsonFields() {
    return std::tuple{json::field("commands", &CheckinResp::commands),
                      json::field("interval", &CheckinResp::interval),
                      json::field("inventory_due", &CheckinResp::inventoryDue)};
  }
};

}  // namespace zanto
