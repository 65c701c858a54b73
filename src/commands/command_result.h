// The result record of one command, posted to the server's result endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "commands/patch.h"

namespace zanto {

struct CommandResult {
  std::int32_t id = 0;
  std::string output;
  std::int32_t exitCode = 0;
  std::optional<std::vector<Patch>> patches;  // set only for the two patch kinds

  // Keys sorted; "patches" only when set (an array, [] when empty).
  static constexpr auto jsonFields() {
    return std::tuple{json::field("exit_code", &CommandResult::exitCode),
                      json::field("id", &CommandResult::id), json::field("output", &CommandResult::output),
                      json::optionalField("patches", &CommandResult::patches)};
  }
};

}  // namespace zanto
