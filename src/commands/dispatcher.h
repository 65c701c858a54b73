// Turns one server command into its result record and what the agent must
// do besides posting it. Every command is logged ("comando <id>: <kind>"),
// its kind is matched exactly against the kinds the agent knows, and every
// failure becomes a non-zero exit code with a text: dispatch never fails.
#pragma once

#include <string_view>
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

// What the agent reports for a command whose run its own stop cut short:
// the run is not known to have ended, so it is given as ended by a signal
// (exit code -1) with interruptedText, and with an empty list of pending
// updates for the kinds that list them. Reads the command's id and kind.
inline constexpr std::string_view interruptedText =
    "Esecuzione interrotta: l'agent si è fermato mentre il comando era in corso";
CommandResult interruptedResult(const Command& command);

// The result record alone, for callers that carry out no effects.
inline CommandResult execute(const Command& command, const CommandLimits& limits = {}) {
  return dispatch(command, limits).result;
}

}  // namespace zanto
