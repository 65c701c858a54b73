// The admin interface that tests, the demo and the command-line client use,
// mounted on a plain-HTTP server bound to loopback:
//   GET  /api/agents /api/enrollments /api/rules /api/stats
//   GET  /api/checkins[?agent=ID]  /api/results[?agent=ID]
//   POST /api/queue   {"agent_id" | "all":true, "kind", "shell", "body", "id"}  -> {"ids":[...]}
//   POST /api/rules   a reply rule (see reply_rule.h)
//   POST /api/rules/clear
// Requests from anywhere but loopback are refused.
#pragma once

#include <httplib.h>

#include "server_state.h"

namespace zanto::devserver {

void mountAdminApi(httplib::Server& server, ServerState& state);

// Whether `address` (as the HTTP library gives the peer) is a loopback address.
bool isLoopback(const std::string& address);

}  // namespace zanto::devserver
