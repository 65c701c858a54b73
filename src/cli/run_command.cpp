#include "agent/checkin_loop.h"
#include "agent/command_ledger.h"
#include "agent/config.h"
#include "base/build_info.h"
#include "base/log.h"
#include "cli/commands.h"
#include "commands/leftover_scripts.h"
#include "exec/descriptor_limit.h"

namespace zanto {

int runCommand() {
  Result<RunConfig> config = loadRunConfig();
  if (!config) {
    logLine("configurazione non trovata in " + std::string(configPath) + ": " + config.error().message +
            " (esegui prima 'install')");
    return 1;
  }
  logLine("Zanto Agent " + std::string(agentVersion) + " avviato, server " +
          config.value().server.redacted());
  raiseDescriptorLimit();
  // What an agent stopped in the middle of a script left behind.
  for (const std::string& path : removeLeftoverScripts()) {
    logLine("rimosso lo script rimasto da un'esecuzione interrotta: " + path);
  }
  LoopHooks hooks = productionHooks();
  auto pause = hooks.pause;
  // What the agent before this one had running or left undelivered is taken back here.
  CommandLedger ledger;
  CheckinLoop loop(std::move(config).value(), std::move(hooks), &ledger);
  for (;;) pause(loop.cycle());
}

}  // namespace zanto
