// Every call that the agent makes of systemd's `systemctl`, with its
// argument vector and time limit, through the process runner. The program is
// looked up on PATH; when it cannot be found each call gives the runner's
// not-found outcome (or its text, for the calls that return text). The texts
// that the agent parses, get-default's and the list of units, are read whole
// (the runner's `listing`, up to `bound` bytes); the others keep the tail of
// a command result.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "exec/process_runner.h"

namespace zanto::systemctl {

// "daemon-reload": systemd rereads the unit files. 60 s.
Outcome daemonReload();

// "enable", "--now", "zanto-agent": the agent's service starts at boot and now. 60 s.
Outcome enableNow();

// "disable", "--now", "zanto-agent": the agent's service stops and no longer starts at boot. 60 s.
Outcome disableNow();

// `action` and `name` as given, for the server's service command. 120 s.
Outcome action(std::string_view action, std::string_view name);

// The state word of unit `name` ("active", "inactive", "failed", ...).
std::string isActive(std::string_view name);

// The default target's unit name, such as "graphical.target".
std::string getDefault(std::chrono::milliseconds limit = outputLimit, std::size_t bound = listingBound);

// Every service unit, one a line: name, load, active and sub-state, description.
std::string listServices(std::chrono::milliseconds limit = outputLimit, std::size_t bound = listingBound);

}  // namespace zanto::systemctl
