// Start-up: the logger, the command table and the hand-over to one command.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/console.h"
#include "base/build_info.h"
#include "base/log.h"

namespace zanto {
namespace {

// A command's work: the arguments after its word in, the process's exit status out.
using CommandMain = int (*)(std::span<const std::string> arguments);

struct CommandRow {
  std::string_view word;
  CommandMain main;
};

int versionCommand(std::span<const std::string> /*ignored*/) {
  printOut("Zanto Agent " + std::string(agentVersion) + " " + std::string(buildOs) + " " +
           std::string(buildArch) + "\n");
  return 0;
}

// Matched byte for byte against the first argument. `enroll` works but is not in the usage text.
constexpr CommandRow commandTable[] = {
    {"version", versionCommand},
};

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

int runCommandLine(std::span<const std::string> arguments) {
  if (!arguments.empty()) {
    const auto* const row = std::find_if(std::begin(commandTable), std::end(commandTable),
                                         [&](const CommandRow& r) { return r.word == arguments.front(); });
    if (row != std::end(commandTable)) return row->main(arguments.subspan(1));
  }
  printOut(usageText() + "\n");
  return 1;
}

}  // namespace
}  // namespace zanto

int main(int argc, char** argv) {
  // The log's local time needs the zone read before the first line, not lazily in some thread.
  ::tzset();
  // Children must stay ours to reap: a SIGCHLD ignored by whoever started us
  // would lose every exit status of the programs the agent runs.
  ::signal(SIGCHLD, SIG_DFL);
  zanto::setLogDescriptor(STDERR_FILENO);
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  return zanto::runCommandLine(arguments);
}
