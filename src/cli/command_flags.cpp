#include "cli/command_flags.h"

#include "cli/console.h"

namespace zanto {
namespace {

CommandFlags parseServerAndToken(const FlagSet& flags, std::span<const std::string> arguments) {
  const auto parse = flags.parse(arguments);
  return {parse.value("server"), parse.value("token"), finishFlagParse(parse)};
}

}  // namespace

FlagSet enrollFlagSet() {
  FlagSet flags("enroll");
  flags.addString("server", "URL del server").addString("token", "token");
  return flags;
}

FlagSet installFlagSet() {
  FlagSet flags("install");
  flags.addString("server", "URL del server Zanto (es. " + std::string(exampleServerUrl) + ")")
      .addString("token", "token di installazione del cliente");
  return flags;
}

CommandFlags parseEnrollFlags(std::span<const std::string> arguments) {
  return parseServerAndToken(enrollFlagSet(), arguments);
}

CommandFlags parseInstallFlags(std::span<const std::string> arguments) {
  return parseServerAndToken(installFlagSet(), arguments);
}

std::optional<int> finishFlagParse(const FlagParse& parse) {
  if (parse.end == FlagParse::End::parsed) return std::nullopt;
  printErr(parse.message);
  return parse.exitStatus();
}

}  // namespace zanto
