#include "agent_api.h"

#include <string>

namespace zanto::devserver {
namespace {

// Entries that the HTTP library adds to the request headers itself; they
// were not sent by the agent.
bool addedByLibrary(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

Request requestOf(const httplib::Request& http) {
  Request request;
  for (const auto& [name, value] : http.headers) {
    if (!addedByLibrary(name)) request.headers.emplace_back(name, value);
  }
  request.body = http.body;
  request.version = http.version;
  request.peer = http.remote_addr + ":" + std::to_string(http.remote_port);
  return request;
}

void answer(const Reply& reply, const ShutdownFlag& shutdown, httplib::Response& response) {
  if (reply.delay.count() > 0) shutdown.sleepFor(reply.delay);
  response.status = reply.status;
  response.set_content(reply.body, "application/json");
}

}  // namespace

void mountAgentApi(httplib::Server& server, ServerState& state, const ShutdownFlag& shutdown) {
  server.Post("/api/agent/enroll", [&](const httplib::Request& request, httplib::Response& response) {
    answer(state.enroll(requestOf(request)), shutdown, response);
  });
  server.Post("/api/agent/checkin", [&](const httplib::Request& request, httplib::Response& response) {
    answer(state.checkin(requestOf(request)), shutdown, response);
  });
  server.Post("/api/agent/result", [&](const httplib::Request& request, httplib::Response& response) {
    answer(state.result(requestOf(request)), shutdown, response);
  });
}

}  // namespace zanto::devserver
