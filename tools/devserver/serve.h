// `zanto-devserver serve`: runs the agent endpoints (http, or https with a
// certificate) and the loopback admin interface until SIGINT, SIGTERM or
// --exit-after. Its first line on standard output names both addresses:
//   listening agent=http://127.0.0.1:PORT admin=http://127.0.0.1:PORT
#pragma once

#include <string>
#include <vector>

namespace zanto::devserver {

// The exit status: 0 after a stop, 1 when the server cannot start, 2 for a usage error.
int serve(const std::vector<std::string>& arguments);

}  // namespace zanto::devserver
