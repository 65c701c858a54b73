#include "agent/config.h"
#include "agent/enrollment.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace zanto {

int enrollCommand(std::span<const std::string> arguments) {
  const CommandFlags flags = parseEnrollFlags(arguments);
  if (flags.exitStatus) return *flags.exitStatus;
  const EnrollReport report = enroll(withoutTrailingSlashes(flags.server), flags.token);
  if (report.warning) printOut(*report.warning + "\n");
  if (!report.status) {
    printOut("Registrazione fallita: " + report.status.error().message + "\n");
    return 1;
  }
  printOut("Registrato. Configurazione in " + std::string(configPath) + "\n");
  return 0;
}

}  // namespace zanto
