// Turns one server command into its result record. Every command is logged
// ("comando <id>: <kind>"), its kind is matched exactly against the kinds the
// agent knows, and every failure becomes a non-zero exit code with a text:
// execute never fails.
#pragma once

#include "commands/command.h"
#include "commands/command_limits.h"
#include "commands/command_result.h"

namespace zanto {

CommandResult execute(const Command& command, const CommandLimits& limits = {});

}  // namespace zanto
