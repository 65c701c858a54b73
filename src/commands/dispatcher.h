// Turns one server command into its result record and what the agent must
// do besides posting it. Every command is logged ("comando <id>: <kind>"),
// its kind is matched exactly against the kinds the agent knows, and every
// failure becomes a non-zero exit code with a text: dispatch never fails.
#pragma once

#include <utility>

#include "commands/command.h"
#include "commands/command_limits.h"
#include "commands/command_result.h"

namespace zanto {

// What a command asks of the rest of the agent, beyond its result: the
// kinds are the dispatcher's, so no caller needs to know them.
struct CommandEffects {
  bool inventoryDue = false;  // the next check-in carries the inventory
  bool operator==(const CommandEffects&) const = default;
};

struct Dispatched {
  // A result that asks nothing more (what a stand-in for the dispatcher gives).
  Dispatched(CommandResult result, CommandEffects effects = {})  // NOLINT(google-explicit-constructor)
      : result(std::move(result)), effects(effects) {}

  CommandResult result;
  CommandEffects effects;
};

Dispatched dispatch(const Command& command, const CommandLimits& limits = {});

// The result record alone, for callers that carry out no effects.
inline CommandResult execute(const Command& command, const CommandLimits& limits = {}) {
  return dispatch(command, limits).result;
}

}  // namespace zanto
