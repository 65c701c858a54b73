#include "admin_client.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "json_values.h"
#include "options.h"

namespace zanto::devserver {
namespace {

using nlohmann::json;

constexpr auto pollPause = std::chrono::milliseconds(50);

class AdminLink {
 public:
  explicit AdminLink(const std::string& url) : client_(url) {
    client_.set_connection_timeout(std::chrono::seconds(5));
    client_.set_read_timeout(std::chrono::seconds(30));
  }

  Result<json> get(const std::string& path, const httplib::Params& params = {}) {
    return reply(client_.Get(path, params, httplib::Headers{}));
  }

  Result<json> post(const std::string& path, const json& body) {
    return reply(client_.Post(path, dumped(body), "application/json"));
  }

 private:
  static Result<json> reply(const httplib::Result& result) {
    if (!result) return Error{"cannot reach the server: " + httplib::to_string(result.error())};
    json body = json::parse(result->body, nullptr, false);
    if (result->status != 200) {
      std::string message = textMember(body, "error");
      return Error{"the server answered " + std::to_string(result->status) +
                   (message.empty() ? std::string() : ": " + message)};
    }
    if (body.is_discarded()) return Error{"the server's reply is not JSON"};
    return body;
  }

  httplib::Client client_;
};

using Handler = std::function<int(const Options&, AdminLink&)>;

struct ClientCommand {
  KnownOptions known;
  Handler run;
};

int fail(const Error& error) {
  std::cerr << "zanto-devserver: " << error.message << '\n';
  return 1;
}

int usageError(const std::string& message) {
  std::cerr << "zanto-devserver: " << message << '\n';
  return 2;
}

int printJson(const Result<json>& reply) {
  if (!reply) return fail(reply.error());
  std::cout << dumpedIndented(reply.value());
  return 0;
}

httplib::Params agentFilter(const Options& options) {
  httplib::Params params;
  if (std::optional<std::string> agent = options.value("agent")) params.emplace("agent", *agent);
  return params;
}

int queue(const Options& options, AdminLink& link) {
  if (options.has("all") == options.has("agent")) return usageError("give either --agent ID or --all");
  if (!options.has("kind")) return usageError("--kind is required");
  json request = {{"kind", *options.value("kind")},
                  {"shell", options.value("shell").value_or("")},
                  {"body", options.value("body").value_or("")}};
  if (options.has("all")) {
    request["all"] = true;
  } else {
    request["agent_id"] = *options.value("agent");
  }
  Result<std::int64_t> id = options.integer("id", 0, INT32_MIN, INT32_MAX);
  if (!id) return usageError(id.error().message);
  if (id.value() != 0) request["id"] = id.value();
  Result<json> reply = link.post("/api/queue", request);
  if (!reply) return fail(reply.error());
  for (const json& queued : reply.value().value("ids", json::array())) {
    std::cout << dumped(queued) << '\n';
  }
  return 0;
}

int set(const Options& options, AdminLink& link) {
  json rule = {{"endpoint", options.value("endpoint").value_or("checkin")}};
  if (std::optional<std::string> agent = options.value("agent")) rule["agent_id"] = *agent;
  if (options.has("inventory-due") && options.has("no-inventory-due")) {
    return usageError("--inventory-due and --no-inventory-due exclude each other");
  }
  if (options.has("inventory-due")) rule["inventory_due"] = true;
  if (options.has("no-inventory-due")) rule["inventory_due"] = false;
  if (options.has("body") && options.has("invalid-json")) {
    return usageError("--body and --invalid-json exclude each other");
  }
  if (std::optional<std::string> body = options.value("body")) rule["body"] = *body;
  if (options.has("invalid-json")) rule["body"] = "{\"commands\": [";
  struct Number {
    const char* option;
    const char* key;
    std::int64_t low, high;
  };
  for (const Number& number :
       {Number{"count", "count", 0, 1'000'000}, Number{"interval", "interval", INT64_MIN, INT64_MAX},
        Number{"status", "status", 100, 599}, Number{"delay-ms", "delay_ms", 0, 600'000}}) {
    if (!options.has(number.option)) continue;
    Result<std::int64_t> value = options.integer(number.option, 0, number.low, number.high);
    if (!value) return usageError(value.error().message);
    rule[number.key] = value.value();
  }
  Result<json> reply = link.post("/api/rules", rule);
  return reply ? 0 : fail(reply.error());
}

int wait(const Options& options, AdminLink& link) {
  std::map<std::string, std::int64_t> wanted;
  for (const char* key : {"results", "checkins", "agents"}) {
    Result<std::int64_t> count = options.integer(key, -1, 0, INT64_MAX);
    if (!count) return usageError(count.error().message);
    if (count.value() >= 0) wanted[key] = count.value();
  }
  if (wanted.empty()) return usageError("give --results, --checkins or --agents");
  Result<std::int64_t> timeout = options.integer("timeout", 30, 0, std::int64_t{24} * 3600);
  if (!timeout) return usageError(timeout.error().message);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout.value());
  Result<json> stats = Error{"no answer yet"};
  for (;;) {
    // A server that is not up yet is waited for like a count not reached yet.
    stats = link.get("/api/stats");
    bool reached = stats.ok();
    for (const auto& [key, count] : wanted) {
      reached = reached && stats.value().value(key, std::int64_t{0}) >= count;
    }
    if (reached) return 0;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pollPause);
  }
  std::string seen = stats ? dumped(stats.value()) : stats.error().message;
  std::cerr << "zanto-devserver: wait timed out after " << timeout.value() << " s: " << seen << '\n';
  return 1;
}

const std::map<std::string, ClientCommand, std::less<>>& commands() {
  static const std::map<std::string, ClientCommand, std::less<>> table = {
      {"queue", {{{"admin", "agent", "kind", "shell", "body", "id"}, {"all"}}, queue}},
      {"agents",
       {{{"admin"}, {}}, [](const Options&, AdminLink& link) { return printJson(link.get("/api/agents")); }}},
      {"enrollments",
       {{{"admin"}, {}},
        [](const Options&, AdminLink& link) { return printJson(link.get("/api/enrollments")); }}},
      {"rules",
       {{{"admin"}, {}}, [](const Options&, AdminLink& link) { return printJson(link.get("/api/rules")); }}},
      {"stats",
       {{{"admin"}, {}}, [](const Options&, AdminLink& link) { return printJson(link.get("/api/stats")); }}},
      {"checkins",
       {{{"admin", "agent"}, {}},
        [](const Options& options, AdminLink& link) {
          return printJson(link.get("/api/checkins", agentFilter(options)));
        }}},
      {"results",
       {{{"admin", "agent"}, {}},
        [](const Options& options, AdminLink& link) {
          return printJson(link.get("/api/results", agentFilter(options)));
        }}},
      {"set",
       {{{"admin", "endpoint", "agent", "count", "interval", "status", "body", "delay-ms"},
         {"inventory-due", "no-inventory-due", "invalid-json"}},
        set}},
      {"clear",
       {{{"admin"}, {}},
        [](const Options&, AdminLink& link) {
          Result<json> reply = link.post("/api/rules/clear", json::object());
          return reply ? 0 : fail(reply.error());
        }}},
      {"wait", {{{"admin", "results", "checkins", "agents", "timeout"}, {}}, wait}},
  };
  return table;
}

}  // namespace

bool isClientCommand(std::string_view command) { return commands().contains(command); }

int runClientCommand(std::string_view command, const std::vector<std::string>& arguments) {
  const ClientCommand& entry = commands().find(command)->second;
  Result<Options> options = Options::parse(arguments, entry.known);
  if (!options) return usageError(options.error().message);
  std::optional<std::string> admin = options.value().value("admin");
  if (!admin) return usageError("--admin URL is required");
  AdminLink link(*admin);
  return entry.run(options.value(), link);
}

}  // namespace zanto::devserver
