#include "agent/enrollment.h"

#include <map>

#include "agent/command_flags.h"
#include "agent/config.h"
#include "agent/console.h"
#include "base/build_info.h"
#include "host/host_access.h"
#include "server/endpoints.h"
#include "server/post_json.h"
#include "server/records.h"

namespace zanto {

bool isLocal(std::string_view url) {
  return url.find("://localhost") != std::string_view::npos ||
         url.find("://127.0.0.1") != std::string_view::npos;
}

Status enroll(std::string_view server, std::string_view token) {
  if (!server.starts_with("https://") && !server.starts_with("http://")) {
    return Error{"l'URL del server deve iniziare con https://"};
  }
  if (server.starts_with("http://") && !isLocal(server)) {
    printOut("ATTENZIONE: connessione non cifrata (http). Usa https in produzione.\n");
  }
  const std::map<std::string, std::string> request = {
      {"hostname", systemHost().hostName()},
      {"os", std::string(buildOs)},
      {"token", std::string(token)},
  };
  EnrollReply reply;
  if (Status posted = postJSON(std::string(server).append(enrollPath), nullptr, request, reply); !posted) {
    return posted;
  }
  return saveConfig(Config{.server = std::string(server), .agentId = reply.agentId, .secret = reply.secret});
}

std::string withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

int enrollCommand(std::span<const std::string> arguments) {
  const CommandFlags flags = parseEnrollFlags(arguments);
  if (flags.exitStatus) return *flags.exitStatus;
  if (const Status enrolled = enroll(withoutTrailingSlashes(flags.server), flags.token); !enrolled) {
    printOut("Registrazione fallita: " + enrolled.error().message + "\n");
    return 1;
  }
  printOut("Registrato. Configurazione in " + std::string(configPath) + "\n");
  return 0;
}

}  // namespace zanto
