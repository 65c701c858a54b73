// The options of the two commands that take them, `enroll` and `install`:
// "server" and "token", both empty unless given. A command parses its
// arguments with parseEnrollFlags or parseInstallFlags and, when the parse
// ends it (help or an error, already written to standard error), returns
// the status given:
//
//   const auto flags = parseInstallFlags(arguments);
//   if (flags.exitStatus) return *flags.exitStatus;
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/flag_set.h"
#include "server/server_url.h"  // IWYU pragma: export (withoutTrailingSlashes)

namespace zanto {

// The management server named in the help of `install`.
inline constexpr std::string_view exampleServerUrl = "https://rmm.example.com";

FlagSet enrollFlagSet();
FlagSet installFlagSet();

struct CommandFlags {
  std::string server;
  std::string token;
  // Set when the command ends here: 0 after the help, 2 after an error.
  std::optional<int> exitStatus;
};

CommandFlags parseEnrollFlags(std::span<const std::string> arguments);
CommandFlags parseInstallFlags(std::span<const std::string> arguments);

// Writes the text of a parse that ends the command to standard error and gives its status;
// nothing when the command goes on.
std::optional<int> finishFlagParse(const FlagParse& parse);

}  // namespace zanto
