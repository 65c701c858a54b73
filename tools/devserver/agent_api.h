// The three endpoints that agents call, mounted on an HTTP(S) server:
// POST /api/agent/enroll, /api/agent/checkin and /api/agent/result.
#pragma once

#include <httplib.h>

#include "server_state.h"
#include "shutdown_flag.h"

namespace zanto::devserver {

void mountAgentApi(httplib::Server& server, ServerState& state, const ShutdownFlag& shutdown);

}  // namespace zanto::devserver
