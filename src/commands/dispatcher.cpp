#include "commands/dispatcher.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "commands/patch_management.h"
#include "commands/script_runner.h"
#include "commands/service_action.h"
#include "exec/process_runner.h"

namespace zanto {
namespace {

CommandResult fromOutcome(const Command& command, Outcome outcome) {
  return {command.id, std::move(outcome.output), outcome.exitCode, std::nullopt};
}

CommandResult reboot(const Command& command, const CommandLimits& limits) {
  return fromOutcome(command,
                     runCmd(limits.reboot, "shutdown", {"-r", "+1", "Riavvio richiesto dall'assistenza IT"}));
}

CommandResult service(const Command& command, const CommandLimits& /*limits*/) {
  const auto request = decodeServiceRequest(command.body);
  return fromOutcome(command, serviceAction(request.action, request.name));
}

CommandResult inventory(const Command& command, const CommandLimits& /*limits*/) {
  return {command.id, "Inventario aggiornato", 0, std::nullopt};
}

CommandResult script(const Command& command, const CommandLimits& limits) {
  return fromOutcome(command, runScript(command.shell, command.body, limits.script));
}

CommandResult scan(const Command& command, const CommandLimits& limits) {
  auto scanResult = patchScan(limits);
  return {command.id, std::move(scanResult.summary), scanResult.exitCode, std::move(scanResult.patches)};
}

CommandResult install(const Command& command, const CommandLimits& limits) {
  const auto installed = patchInstall(limits);
  auto after = patchScan(limits);
  return {command.id, installed.output + "\n" + after.summary, installed.exitCode, std::move(after.patches)};
}

struct Kind {
  std::string_view name;
  CommandResult (*handler)(const Command&, const CommandLimits&);
  CommandEffects effects;
  bool listsPatches = false;  // its result always carries "patches"
};

constexpr Kind kinds[] = {
    {"reboot", reboot, {}}, {"service", service, {}},       {"inventory", inventory, {.inventoryDue = true}},
    {"script", script, {}}, {"patch_scan", scan, {}, true}, {"patch_install", install, {}, true},
};

const Kind* kindOf(const Command& command) {
  for (const auto& kind : kinds) {
    if (kind.name == command.kind) return &kind;
  }
  return nullptr;
}

}  // namespace

CommandResult interruptedResult(const Command& command) {
  const Kind* kind = kindOf(command);
  std::optional<std::vector<Patch>> patches;
  if (kind != nullptr && kind->listsPatches) patches.emplace();
  return {command.id, std::string(interruptedText), -1, std::move(patches)};
}

Dispatched dispatch(const Command& command, const CommandLimits& limits) {
  logLine("comando " + std::to_string(command.id) + ": " + command.kind);
  if (const Kind* kind = kindOf(command)) return {kind->handler(command, limits), kind->effects};
  return CommandResult{command.id, "Comando non supportato", 1, std::nullopt};
}

}  // namespace zanto
