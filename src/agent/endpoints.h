// The paths of the management server's interface, joined to the configured
// server URL (ServerUrl::join; enrolled without a trailing "/").
#pragma once

#include <string_view>

namespace zanto {

inline constexpr std::string_view enrollPath = "/api/agent/enroll";    // no identity; EnrollReply
inline constexpr std::string_view checkinPath = "/api/agent/checkin";  // identity; CheckinResp
inline constexpr std::string_view resultPath = "/api/agent/result";    // identity; reply ignored

}  // namespace zanto
