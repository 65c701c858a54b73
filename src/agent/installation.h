// The agent as a systemd service: `install` enrolls, puts a copy of the
// running program at binaryPath, writes the unit and has systemd enable and
// start it; `uninstallService` takes all of that away again, with what the
// running service wrote down.
//
// A failed step ends the installation where it happened and nothing done
// before it is undone: after a failed copy the machine is enrolled but not
// installed, after a failed `enable` everything is in place but not running.
#pragma once

#include <string_view>

#include "agent/enrollment.h"

namespace zanto {

inline constexpr std::string_view binaryPath = "/usr/local/bin/zanto-agent";
inline constexpr std::string_view unitPath = "/etc/systemd/system/zanto-agent.service";

// The unit file: root runs `binaryPath run` once the network is online, and
// again 10 seconds after it ends in any way other than a stop by systemd.
inline constexpr std::string_view serviceUnit =
    "[Unit]\n"
    "Description=Zanto RMM Agent\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/zanto-agent run\n"
    "Restart=always\n"
    "RestartSec=10\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// What an installation's error begins with when `systemctl enable --now`
// failed; the rest is systemctl's whole text as the runner gave it.
inline constexpr std::string_view systemctlFailure = "systemctl: ";

// Nothing, or when the process is not root the error "serve eseguire come
// root (sudo)" with which install and uninstall refuse to do anything.
Status requireRoot();

// Installs and starts the service for `server` (without trailing "/") and `token`; needs root.
// The program and the unit file are each replaced whole by a rename, so neither is ever seen
// half-written, and the program can be replaced while the service runs it.
EnrollReport install(std::string_view server, std::string_view token);

// Stops and removes the service, the unit file, the installed program, the configuration
// directory and the state directory, each step whatever the ones before it gave. Reports nothing.
void uninstallService();

}  // namespace zanto
