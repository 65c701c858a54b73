// Enrollment: trades the customer's installation token for the agent's own
// identity and stores it as the configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto {

// Whether the URL names this machine, in the narrow sense that decides the
// warning about plain http: it contains "://localhost" or "://127.0.0.1".
bool isLocal(std::string_view url);

// How an enrollment (or an installation, which enrolls first) ended, and the
// warning about an unencrypted server URL when there was one: a person is
// shown the warning before the outcome, whatever the outcome.
struct EnrollReport {
  Status status;
  std::optional<std::string> warning;
};

// Posts the enroll request to `server` and saves the identity of the reply.
// A server URL that `run` would refuse (see ServerUrl::parseBase) is refused
// before anything is sent; an identity that `run` could not use as issued
// (see checkIssuedIdentity and saveConfig) is refused with their error. No
// file is written then, and the old one stays.
EnrollReport enroll(std::string_view server, std::string_view token);

}  // namespace zanto
