// The entry of each command word, from the arguments after the word to the
// process's exit status. They are the only code that writes for a person at
// the console; the work itself is done below, in the agent's layers.
#pragma once

#include <span>
#include <string>

namespace zanto {

// Registers the machine with -server and -token; 0, or 1 after "Registrazione fallita: ...".
int enrollCommand(std::span<const std::string> arguments);

// Enrolls, installs and starts the service; 0, or 1 after "Installazione fallita: ...".
int installCommand(std::span<const std::string> arguments);

// Removes the service and everything it needs; 0 as root whatever there was to remove, else 1
// after "Rimozione fallita: serve eseguire come root (sudo)" with nothing done.
int uninstallCommand();

// Loads the configuration, takes the lock beside it and runs the check-in loop for ever; 1 when
// there is no usable configuration or another agent holds the lock.
int runCommand();

// "Zanto Agent VERSION OS ARCH"; 0.
int versionCommand();

}  // namespace zanto
