#include "admin_api.h"

#include <arpa/inet.h>

#include "json_values.h"

namespace zanto::devserver {
namespace {

using nlohmann::json;

void sendJson(httplib::Response& response, const json& value, int status = 200) {
  response.status = status;
  response.set_content(dumpedIndented(value), "application/json");
}

void sendError(httplib::Response& response, int status, const std::string& message) {
  sendJson(response, json{{"error", message}}, status);
}

Result<QueuedCommand> commandOf(const json& request) {
  QueuedCommand command;
  struct TextField {
    const char* key;
    std::string* target;
  };
  for (auto [key, target] : {TextField{"kind", &command.kind}, TextField{"shell", &command.shell},
                             TextField{"body", &command.body}}) {
    auto found = request.find(key);
    if (found == request.end() || found->is_null()) continue;
    if (!found->is_string()) return Error{std::string(key) + ": expected a text"};
    *target = found->get<std::string>();
  }
  if (auto id = request.find("id"); id != request.end() && !id->is_null()) {
    std::optional<std::int32_t> number = asInt32(*id);
    if (!number || *number == 0) return Error{"id: expected a non-zero 32-bit integer"};
    command.id = *number;
  }
  return command;
}

void queue(ServerState& state, const httplib::Request& request, httplib::Response& response) {
  Result<json> parsed = parseObject(request.body);
  if (!parsed) return sendError(response, 400, parsed.error().message);
  const json& body = parsed.value();
  std::string agentId;
  bool all = body.value("all", json(false)) == json(true);
  if (auto agent = body.find("agent_id"); agent != body.end() && agent->is_string()) {
    agentId = agent->get<std::string>();
  }
  if (all == !agentId.empty()) return sendError(response, 400, "give either agent_id or all");
  Result<QueuedCommand> command = commandOf(body);
  if (!command) return sendError(response, 400, command.error().message);
  Result<std::vector<std::int32_t>> ids = state.queue(agentId, command.value());
  if (!ids) return sendError(response, agentId.empty() ? 500 : 404, ids.error().message);
  sendJson(response, json{{"ids", ids.value()}});
}

void addRule(ServerState& state, const httplib::Request& request, httplib::Response& response) {
  Result<json> body = parseObject(request.body);
  if (!body) return sendError(response, 400, body.error().message);
  Result<ReplyRule> rule = ReplyRule::fromJson(body.value());
  if (!rule) return sendError(response, 400, rule.error().message);
  json shown = rule.value().toJson();
  state.addRule(std::move(rule.value()));
  sendJson(response, shown);
}

std::string agentParameter(const httplib::Request& request) {
  return request.has_param("agent") ? request.get_param_value("agent") : std::string();
}

}  // namespace

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

void mountAdminApi(httplib::Server& server, ServerState& state) {
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (isLoopback(request.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    sendError(response, 403, "the admin interface answers loopback only");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/api/agents", [&](const httplib::Request&, httplib::Response& response) {
    sendJson(response, state.agents());
  });
  server.Get("/api/enrollments", [&](const httplib::Request&, httplib::Response& response) {
    sendJson(response, state.enrollments());
  });
  server.Get("/api/checkins", [&](const httplib::Request& request, httplib::Response& response) {
    sendJson(response, state.checkins(agentParameter(request)));
  });
  server.Get("/api/results", [&](const httplib::Request& request, httplib::Response& response) {
    sendJson(response, state.results(agentParameter(request)));
  });
  server.Get("/api/rules", [&](const httplib::Request&, httplib::Response& response) {
    sendJson(response, state.rules());
  });
  server.Get("/api/stats", [&](const httplib::Request&, httplib::Response& response) {
    sendJson(response, state.stats());
  });
  server.Post("/api/queue", [&](const httplib::Request& request, httplib::Response& response) {
    queue(state, request, response);
  });
  server.Post("/api/rules", [&](const httplib::Request& request, httplib::Response& response) {
    addRule(state, request, response);
  });
  server.Post("/api/rules/clear", [&](const httplib::Request&, httplib::Response& response) {
    state.clearRules();
    sendJson(response, json::object());
  });
}

}  // namespace zanto::devserver
