#include "agent/enrollment.h"

#include <map>

#include "agent/config.h"
#include "agent/endpoints.h"
#include "agent/server_records.h"
#include "base/build_info.h"
#include "host/host_access.h"
#include "server/post_json.h"

namespace zanto {

bool isLocal(std::string_view url) {
  return url.find("://localhost") != std::string_view::npos ||
         url.find("://127.0.0.1") != std::string_view::npos;
}

EnrollReport enroll(std::string_view server, std::string_view token) {
  if (!server.starts_with("https://") && !server.starts_with("http://")) {
    return {Error{"l'URL del server deve iniziare con https://"}, std::nullopt};
  }
  EnrollReport report;
  if (server.starts_with("http://") && !isLocal(server)) {
    report.warning = "ATTENZIONE: connessione non cifrata (http). Usa https in produzione.";
  }
  const std::map<std::string, std::string> request = {
      {"hostname", systemHost().hostName()},
      {"os", std::string(buildOs)},
      {"token", std::string(token)},
  };
  // Parsed as the configuration's URL will be at every start of `run`, so
  // that no URL is enrolled that `run` would then refuse.
  const Result<ServerUrl> url = ServerUrl::parseBase(server);
  if (!url) {
    report.status = url.error();
    return report;
  }
  EnrollReply reply;
  report.status = postJSON(url.value().join(enrollPath), nullptr, request, reply);
  if (!report.status) return report;
  const Config config{.server = std::string(server), .agentId = reply.agentId, .secret = reply.secret};
  report.status = checkIssuedIdentity(config);
  if (report.status) report.status = saveConfig(config);
  return report;
}

}  // namespace zanto
