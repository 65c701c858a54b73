// The result record of one command, posted to the server's result endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/patch.h"

namespace zanto {

struct CommandResult {
  std::int32_t id = 0;
  std::string output;
  std::int32_t exitCode = 0;
  std::optional<std::vector<Patch>> patches;  // set only for the two patch kinds

  // Keys sorted: exit_code, id, output and, when set, patches (an array, [] when empty).
  void writeJson(json::Writer& writer) const;
};

}  // namespace zanto
