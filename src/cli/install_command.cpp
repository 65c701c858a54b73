#include "agent/installation.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace zanto {

int installCommand(std::span<const std::string> arguments) {
  const CommandFlags flags = parseInstallFlags(arguments);
  if (flags.exitStatus) return *flags.exitStatus;
  // Looked at as given, before the slashes go and before the user is: a
  // lone "/" is present here and fails later, as an empty URL.
  if (flags.server.empty() || flags.token.empty()) {
    printOut("Specifica --server e --token\n");
    return 1;
  }
  const EnrollReport report = install(withoutTrailingSlashes(flags.server), flags.token);
  if (report.warning) printOut(*report.warning + "\n");
  if (!report.status) {
    printOut("Installazione fallita: " + report.status.error().message + "\n");
    return 1;
  }
  printOut("Zanto Agent installato e avviato.\n");
  return 0;
}

int uninstallCommand() {
  uninstallService();
  printOut("Zanto Agent rimosso.\n");
  return 0;
}

}  // namespace zanto
