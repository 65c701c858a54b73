// The command table: the first argument picks one command, byte for byte; a
// missing or unknown word prints the usage text and gives status 1.
#pragma once

#include <span>
#include <string>

namespace zanto {

// The seven lines that list the commands (no line feed after the last). `enroll` works but is
// not among them.
std::string usageText();

// Runs the command named by arguments[0] with the rest; returns the process's exit status,
// which is 1 for a command that ended well but could not write all of its standard output.
// Every command but `version` first has SIGTERM and SIGINT wait for the log
// (base/stop_signals.h), so call it before any thread exists.
int runCommandLine(std::span<const std::string> arguments);

}  // namespace zanto
