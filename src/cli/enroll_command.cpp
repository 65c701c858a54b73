#include "agent/config.h"
#include "agent/enrollment.h"
#include "base/escape.h"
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
    // The error may carry the server's status text and body or the client's
    // words: escaped, it stays this one line. The agent's own texts and the
    // system's need no escape and come out as they are.
    printOut("Registrazione fallita: " + escaped(report.status.error().message) + "\n");
    return 1;
  }
  printOut("Registrato. Configurazione in " + std::string(configPath) + "\n");
  return 0;
}

}  // namespace zanto
