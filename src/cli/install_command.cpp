#include "agent/installation.h"
#include "base/escape.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace zanto {
namespace {

// An installation's error as the console shows it. systemctl's words are
// this machine's own and may take several lines: they keep their line
// feeds, and only their control codes are escaped. Every other error is one
// line, and an enrollment's may carry what a server sent: all of it is
// escaped. No other error begins as systemctl's does: the transport's begin
// with "server: " or the server's URL, the rest are the agent's and the
// system's words.
std::string shown(std::string_view message) {
  if (message.starts_with(systemctlFailure)) {
    return std::string(systemctlFailure) + escapedLines(message.substr(systemctlFailure.size()));
  }
  return escaped(message);
}

}  // namespace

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
    printOut("Installazione fallita: " + shown(report.status.error().message) + "\n");
    return 1;
  }
  printOut("Zanto Agent installato e avviato.\n");
  return 0;
}

int uninstallCommand() {
  // Without root every step would fail unseen, and the service and its
  // files would stay while the console said they were gone.
  if (const Status root = requireRoot(); !root) {
    printOut("Rimozione fallita: " + root.error().message + "\n");
    return 1;
  }
  uninstallService();
  printOut("Zanto Agent rimosso.\n");
  return 0;
}

}  // namespace zanto
