#include "cli/command_line.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/build_info.h"
#include "base/stop_signals.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/inventory_command.h"

namespace zanto {
namespace {

using CommandMain = int (*)(std::span<const std::string> arguments);

struct CommandRow {
  std::string_view word;
  CommandMain main;
  // Whether SIGTERM and SIGINT wait for the log's queued lines before they
  // end the process (base/stop_signals.h). Not for `version`: it logs
  // nothing and is over in a millisecond, a quarter of which the waiting
  // thread would cost.
  bool stopsInOrder = true;
};

// Commands without options ignore whatever follows their word.
constexpr CommandRow commandTable[] = {
    {"enroll", enrollCommand},
    {"install", installCommand},
    {"inventory", [](std::span<const std::string> /*ignored*/) { return runInventoryCommand(); }},
    {"run", [](std::span<const std::string> /*ignored*/) { return runCommand(); }},
    {"uninstall", [](std::span<const std::string> /*ignored*/) { return uninstallCommand(); }},
    {"version", [](std::span<const std::string> /*ignored*/) { return versionCommand(); }, false},
};

}  // namespace

std::string usageText() {
  return "Zanto Agent " + std::string(agentVersion) +
         "\n"
         "Comandi:\n"
         "  install --server URL --token TOKEN   registra il dispositivo e installa il servizio\n"
         "  run                                  avvia l'agent in primo piano\n"
         "  uninstall                            rimuove il servizio e la configurazione\n"
         "  inventory                            mostra l'inventario raccolto (debug)\n"
         "  version                              mostra la versione";
}

int versionCommand() {
  printOut("Zanto Agent " + std::string(agentVersion) + " " + std::string(buildOs) + " " +
           std::string(buildArch) + "\n");
  return 0;
}

int runCommandLine(std::span<const std::string> arguments) {
  if (!arguments.empty()) {
    const auto* const row = std::find_if(std::begin(commandTable), std::end(commandTable),
                                         [&](const CommandRow& r) { return r.word == arguments.front(); });
    if (row != std::end(commandTable)) {
      if (row->stopsInOrder) endAtStopSignals();
      const int status = row->main(arguments.subspan(1));
      return status == 0 && standardOutputFailed() ? 1 : status;
    }
  }
  printOut(usageText() + "\n");
  return 1;
}

}  // namespace zanto
