// Enrollment: trades the customer's installation token for the agent's own
// identity and stores it as the configuration file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto {

// Whether the URL names this machine, in the narrow sense that decides the
// warning about plain http: it contains "://localhost" or "://127.0.0.1".
bool isLocal(std::string_view url);

// The URL without every "/" at its end; nothing else changes.
std::string withoutTrailingSlashes(std::string_view url);

// Posts the enroll request to `server` and saves the identity of the reply.
// May print the warning line about an unencrypted server URL.
Status enroll(std::string_view server, std::string_view token);

// The `enroll` command on the arguments after its word; returns the exit status.
int enrollCommand(std::span<const std::string> arguments);

}  // namespace zanto
