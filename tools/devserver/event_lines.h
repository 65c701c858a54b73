// The one-line summaries that the verbose mode prints as requests arrive,
// so a person watching the demo sees each check-in and result go by.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zanto::devserver {

// "enroll ID hostname=\"h\" os=\"linux\""
std::string enrollLine(std::string_view agentId, const nlohmann::json& document);
// "checkin ID cpu=12.5 disk=73.7 ram=40" and, when the document carries one,
// " inventory hostname=\"h\" os_version=\"...\" disks=2 software=512 services=40"
std::string checkinLine(std::string_view agentId, const nlohmann::json& document);
// "result ID command=7 exit_code=0 output=\"first line\"" and " patches=N" when present
std::string resultLine(std::string_view agentId, const nlohmann::json& document);

// A JSON value as it reads in a log line; "-" when absent.
std::string shown(const nlohmann::json& object, const char* key);

}  // namespace zanto::devserver
