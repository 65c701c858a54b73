#include <sys/types.h>

#include <string>

#include "agent/checkin_loop.h"
#include "agent/command_ledger.h"
#include "agent/config.h"
#include "base/build_info.h"
#include "base/file_lock.h"
#include "base/log.h"
#include "cli/commands.h"
#include "commands/leftover_scripts.h"
#include "exec/descriptor_limit.h"

namespace zanto {
namespace {

std::string alreadyRunning(pid_t holder) {
  std::string line = "un altro Zanto Agent è già in esecuzione con questa configurazione";
  if (holder > 0) line += " (PID " + std::to_string(holder) + ")";
  return line;
}

}  // namespace

int runCommand() {
  Result<RunConfig> config = loadRunConfig();
  if (!config) {
    logLine("configurazione non trovata in " + std::string(configPath) + ": " + config.error().message +
            " (esegui prima 'install')");
    return 1;
  }
  // Before anything of the machine is touched or reported: a second agent
  // with the same identity would post its own check-ins, run each command
  // again and take over what the first one left to finish. A lock that
  // cannot be had at all (a read-only /etc) is no reason to stop: an agent
  // that never checks in is worse than the rare second one.
  const Result<FileLock> lock = FileLock::take(instanceLockPath, 0600);
  if (!lock) {
    logLine("impossibile prendere il blocco dell'agent: " + lock.error().message + " (si prosegue senza)");
  } else if (!lock.value().held()) {
    logLine(alreadyRunning(lock.value().holder()));
    return 1;
  }
  logLine("Zanto Agent " + std::string(agentVersion) + " avviato, server " +
          config.value().server.redacted());
  raiseDescriptorLimit();
  // What an agent stopped in the middle of a script left behind: with the
  // lock held, no running agent's script is among it, and no other agent
  // takes back the commands below.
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
