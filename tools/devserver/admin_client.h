// The command-line client of the admin interface: every sub-command but
// `serve` talks to a running server given by --admin URL.
//   queue --agent ID|--all --kind K [--shell S] [--body B] [--id N]   prints each new command id
//   agents | enrollments | rules | stats                                    print JSON
//   checkins [--agent ID] | results [--agent ID]                      print JSON
//   set [--endpoint enroll|checkin|result] [--agent ID] [--count N] [--interval N]
//       [--inventory-due | --no-inventory-due] [--status CODE] [--body TEXT | --invalid-json]
//       [--delay-ms N]                                                shapes the next N replies (0: all)
//   clear                                                             drops every rule
//   wait [--results N] [--checkins N] [--agents N] [--timeout S]     until the server has seen that many
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zanto::devserver {

// Whether `command` is one of the client's sub-commands.
bool isClientCommand(std::string_view command);

// Runs one sub-command. The exit status: 0 done, 1 the server refused or
// could not be reached (or `wait` timed out), 2 a usage error.
int runClientCommand(std::string_view command, const std::vector<std::string>& arguments);

}  // namespace zanto::devserver
