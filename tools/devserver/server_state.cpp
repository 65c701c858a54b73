#include "server_state.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "event_lines.h"
#include "json_values.h"
#include "random_text.h"

namespace zanto::devserver {
namespace {

using nlohmann::json;

constexpr std::size_t secretBytes = 32;  // 64 hex characters

std::string errorBody(std::string_view message) { return dumped(json{{"error", message}}); }

// Wall-clock time in UTC with milliseconds, as "2024-05-01T12:00:00.123Z".
std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string stamp(text, length);
  stamp += '.';
  stamp += static_cast<char>('0' + millis / 100);
  stamp += static_cast<char>('0' + millis / 10 % 10);
  stamp += static_cast<char>('0' + millis % 10);
  stamp += 'Z';
  return stamp;
}

const std::string* headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

json commandJson(const QueuedCommand& command) {
  return {{"id", command.id}, {"kind", command.kind}, {"shell", command.shell}, {"body", command.body}};
}

// Applies the shaping of `rule` to a normal reply.
Reply shape(Reply reply, const std::optional<ReplyRule>& rule) {
  if (!rule) return reply;
  if (rule->status) reply.status = *rule->status;
  if (rule->body) reply.body = *rule->body;
  reply.delay = rule->delay;
  return reply;
}

}  // namespace

ServerState::ServerState(Settings settings) : settings_(std::move(settings)) {}

json ServerState::arrival(const Request& request) {
  json headers = json::array();
  for (const auto& [name, value] : request.headers)
    headers.push_back(std::string(name).append(": ").append(value));
  auto elapsed = std::chrono::steady_clock::now() - started_;
  return {{"seq", ++sequence_},
          {"time", utcNow()},
          {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
          {"version", request.version},
          {"peer", request.peer},
          {"headers", std::move(headers)},
          {"body", request.body}};
}

void ServerState::remember(std::deque<json>& history, json record) const {
  history.push_back(std::move(record));
  while (history.size() > settings_.historyLimit) history.pop_front();
}

std::optional<ReplyRule> ServerState::takeRule(Endpoint endpoint, const std::string& agentId) {
  auto matches = [&](const ReplyRule& rule) {
    return rule.endpoint == endpoint && (rule.agentId.empty() || rule.agentId == agentId);
  };
  // Rules for a number of replies come before standing ones, so a test can
  // shape the next reply without clearing what it set for all of them.
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->count > 0 && matches(*it)) {
      ReplyRule rule = *it;
      if (--it->count == 0) rules_.erase(it);
      return rule;
    }
  }
  for (const ReplyRule& rule : rules_) {
    if (rule.count == 0 && matches(rule)) return rule;
  }
  return std::nullopt;
}

Result<ServerState::Agent*> ServerState::authenticate(const Request& request) {
  const std::string* id = headerValue(request.headers, "X-Agent-Id");
  const std::string* secret = headerValue(request.headers, "X-Agent-Secret");
  if (id == nullptr || secret == nullptr) return Error{"missing agent identity"};
  auto found = agents_.find(*id);
  // The secret is compared even for an unknown agent, so the time taken does
  // not tell which agent identifiers exist.
  static const std::string unknownSecret(secretBytes * 2, '0');
  bool matches = constantTimeEqual(found == agents_.end() ? unknownSecret : found->second.secret, *secret);
  if (found == agents_.end() || !matches) return Error{"wrong agent identity"};
  return &found->second;
}

Reply ServerState::enroll(const Request& request) {
  return handle([&] { return enrollLocked(request); });
}
Reply ServerState::checkin(const Request& request) {
  return handle([&] { return asAgent("checkin", &ServerState::checkinLocked, request); });
}
Reply ServerState::result(const Request& request) {
  return handle([&] { return asAgent("result", &ServerState::resultLocked, request); });
}

Reply ServerState::handle(const std::function<Handled()>& decide) {
  Handled handled;
  {
    std::lock_guard lock(mutex_);
    handled = decide();
  }
  // Written after the lock is released: a slow terminal never holds up the agents.
  if (settings_.verbose && !handled.line.empty()) logLine(handled.line);
  return handled.reply;
}

ServerState::Handled ServerState::asAgent(std::string_view endpoint, AgentHandler handler,
                                          const Request& request) {
  Result<Agent*> agent = authenticate(request);
  if (!agent) {
    ++refusedCount_;
    const std::string& why = agent.error().message;
    return {{401, errorBody(why)}, std::string(endpoint) + " refused: " + why};
  }
  return (this->*handler)(*agent.value(), request);
}

ServerState::Handled ServerState::enrollLocked(const Request& request) {
  json record = arrival(request);
  Reply reply;
  std::string line;
  Result<json> document = parseObject(request.body);
  bool known = false;
  if (document) {
    auto token = document.value().find("token");
    if (token != document.value().end() && token->is_string()) {
      for (const std::string& candidate : settings_.tokens) {
        known |= constantTimeEqual(candidate, token->get_ref<const std::string&>());
      }
    }
  }
  if (!document) {
    reply = {400, errorBody(document.error().message)};
    line = "enroll refused: " + document.error().message;
  } else if (!known) {
    reply = {401, errorBody("unknown installation token")};
    line = "enroll refused: unknown installation token";
  } else {
    std::optional<ReplyRule> rule = takeRule(Endpoint::enroll, "");
    reply = shape({200, ""}, rule);
    // A reply replaced by a rule issues no identity: the agent could not
    // learn it anyway.
    if (reply.status == 200 && !(rule && rule->body)) {
      Agent agent;
      agent.id = randomUuid();
      agent.secret = randomHex(secretBytes);
      agent.hostname = textMember(document.value(), "hostname");
      agent.os = textMember(document.value(), "os");
      agent.enrolledAt = record["time"];
      std::string id = agent.id;
      agents_.emplace(id, std::move(agent));
      agentOrder_.push_back(id);
      if (Status saved = save(); !saved) {
        // An identity that a restart would forget is not issued at all.
        agents_.erase(id);
        agentOrder_.pop_back();
        reply = {500, errorBody("cannot save the state")};
        line = "enroll failed: " + saved.error().message;
      } else {
        reply.body = dumped(json{{"agent_id", id}, {"secret", agents_.find(id)->second.secret}});
        record["agent_id"] = id;
        line = enrollLine(id, document.value());
      }
    } else {
      line = "enroll answered " + std::to_string(reply.status) + " by rule";
    }
  }
  record["status"] = reply.status;
  remember(enrollments_, std::move(record));
  return {std::move(reply), std::move(line)};
}

ServerState::Handled ServerState::checkinLocked(Agent& agent, const Request& request) {
  ++checkinCount_;
  ++agent.checkinTotal;
  agent.lastSeen = utcNow();
  json record = arrival(request);
  record["agent_id"] = agent.id;
  Reply reply;
  std::string line;
  Result<json> document = parseObject(request.body);
  if (!document) {
    reply = {400, errorBody(document.error().message)};
    line = "checkin " + agent.id + " refused: " + document.error().message;
  } else {
    if (auto metrics = document.value().find("metrics"); metrics != document.value().end()) {
      agent.metrics = *metrics;
    }
    if (auto inventory = document.value().find("inventory");
        inventory != document.value().end() && !inventory->is_null()) {
      agent.inventory = *inventory;
    }
    std::optional<ReplyRule> rule = takeRule(Endpoint::checkin, agent.id);
    json commands = json::array();
    for (const QueuedCommand& command : agent.pending) commands.push_back(commandJson(command));
    json answer = {{"commands", std::move(commands)},
                   {"interval", rule && rule->interval ? *rule->interval : settings_.interval},
                   {"inventory_due", rule && rule->inventoryDue ? *rule->inventoryDue : false}};
    reply = shape({200, dumped(answer)}, rule);
    line = checkinLine(agent.id, document.value());
  }
  record["status"] = reply.status;
  remember(agent.checkins, std::move(record));
  return {std::move(reply), std::move(line)};
}

ServerState::Handled ServerState::resultLocked(Agent& agent, const Request& request) {
  ++resultCount_;
  ++agent.resultTotal;
  json record = arrival(request);
  record["agent_id"] = agent.id;
  Reply reply;
  std::string line;
  Result<json> document = parseObject(request.body);
  std::optional<std::int32_t> id;
  if (document) {
    if (auto found = document.value().find("id"); found != document.value().end()) id = asInt32(*found);
  }
  if (!document) {
    reply = {400, errorBody(document.error().message)};
    line = "result " + agent.id + " refused: " + document.error().message;
  } else if (!id) {
    reply = {400, errorBody("id: expected a 32-bit integer")};
    line = "result " + agent.id + " refused: id: expected a 32-bit integer";
  } else {
    for (const char* key : {"id", "exit_code", "output", "patches"}) {
      if (auto found = document.value().find(key); found != document.value().end()) record[key] = *found;
    }
    reply = shape({200, dumped(json{{"status", "ok"}})}, takeRule(Endpoint::result, agent.id));
    // Only an accepted result ends the command: after a refusal the agent
    // sends it again, and until then the command stays listed.
    if (reply.status == 200) {
      std::erase_if(agent.pending, [&](const QueuedCommand& command) { return command.id == *id; });
    }
    line = resultLine(agent.id, document.value());
    if (reply.status != 200) line += " (answered " + std::to_string(reply.status) + ")";
  }
  record["status"] = reply.status;
  remember(agent.results, std::move(record));
  return {std::move(reply), std::move(line)};
}

Result<std::vector<std::int32_t>> ServerState::queue(const std::string& agentId,
                                                     const QueuedCommand& command) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> targets;
  if (agentId.empty()) {
    targets = agentOrder_;
  } else if (agents_.contains(agentId)) {
    targets.push_back(agentId);
  } else {
    return Error{"unknown agent: " + agentId};
  }
  if (command.id == 0 &&
      lastCommandId_ > std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(targets.size())) {
    return Error{"command identifiers are used up"};
  }
  std::vector<std::int32_t> ids;
  for (const std::string& target : targets) {
    QueuedCommand queued = command;
    if (queued.id == 0) queued.id = ++lastCommandId_;
    ids.push_back(queued.id);
    agents_.find(target)->second.pending.push_back(std::move(queued));
  }
  if (Status saved = save(); !saved) return saved.error();
  return ids;
}

void ServerState::addRule(ReplyRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void ServerState::clearRules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

json ServerState::agents() const {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (const std::string& id : agentOrder_) {
    const Agent& agent = agents_.find(id)->second;
    json pending = json::array();
    for (const QueuedCommand& command : agent.pending) pending.push_back(commandJson(command));
    list.push_back({{"agent_id", agent.id},
                    {"secret", agent.secret},
                    {"hostname", agent.hostname},
                    {"os", agent.os},
                    {"enrolled", agent.enrolledAt},
                    {"last_seen", agent.lastSeen.empty() ? json() : json(agent.lastSeen)},
                    {"checkins", agent.checkinTotal},
                    {"results", agent.resultTotal},
                    {"metrics", agent.metrics},
                    {"inventory", agent.inventory},
                    {"pending", std::move(pending)}});
  }
  return list;
}

json ServerState::enrollments() const {
  std::lock_guard lock(mutex_);
  return json(enrollments_);  // NOLINT(modernize-return-braced-init-list): braces make an array of one
}

json ServerState::checkins(const std::string& agentId) const {
  std::lock_guard lock(mutex_);
  std::vector<json> list;
  for (const auto& [id, agent] : agents_) {
    if (agentId.empty() || id == agentId)
      list.insert(list.end(), agent.checkins.begin(), agent.checkins.end());
  }
  std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
  return json(std::move(list));  // NOLINT(modernize-return-braced-init-list): as above
}

json ServerState::results(const std::string& agentId) const {
  std::lock_guard lock(mutex_);
  std::vector<json> list;
  for (const auto& [id, agent] : agents_) {
    if (agentId.empty() || id == agentId) list.insert(list.end(), agent.results.begin(), agent.results.end());
  }
  std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
  return json(std::move(list));  // NOLINT(modernize-return-braced-init-list): as above
}

json ServerState::rules() const {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (const ReplyRule& rule : rules_) list.push_back(rule.toJson());
  return list;
}

json ServerState::stats() const {
  std::lock_guard lock(mutex_);
  return {{"agents", agents_.size()}, {"enrollments", enrollments_.size()}, {"checkins", checkinCount_},
          {"results", resultCount_},  {"refused", refusedCount_},           {"rules", rules_.size()}};
}

Status ServerState::load() {
  if (!settings_.stateFile) return {};
  std::error_code missing;
  if (!std::filesystem::exists(*settings_.stateFile, missing)) return {};
  std::ifstream file(*settings_.stateFile);
  if (!file) return systemError("open", settings_.stateFile->string(), errno);
  std::stringstream text;
  text << file.rdbuf();
  Result<json> parsed = parseObject(text.str());
  auto bad = [&] { return Error{settings_.stateFile->string() + ": not a state file of this server"}; };
  if (!parsed) return bad();
  json& state = parsed.value();
  if (!state.contains("agents") || !state["agents"].is_array()) return bad();
  std::optional<std::int32_t> lastId = asInt32(state["last_command_id"]);
  if (!lastId) return bad();

  std::lock_guard lock(mutex_);
  lastCommandId_ = *lastId;
  for (const json& entry : state["agents"]) {
    if (!entry.is_object()) return bad();
    Agent agent;
    agent.id = textMember(entry, "agent_id");
    agent.secret = textMember(entry, "secret");
    agent.hostname = textMember(entry, "hostname");
    agent.os = textMember(entry, "os");
    agent.enrolledAt = textMember(entry, "enrolled");
    if (agent.id.empty() || agent.secret.empty() || agents_.contains(agent.id)) return bad();
    agentOrder_.push_back(agent.id);
    std::string id = agent.id;
    agents_.emplace(std::move(id), std::move(agent));
  }
  return {};
}

// Writes the identities beside the state file and renames the copy over it,
// so a crash never leaves a half-written file. Called with the mutex held.
Status ServerState::save() const {
  if (!settings_.stateFile) return {};
  json list = json::array();
  for (const std::string& id : agentOrder_) {
    const Agent& agent = agents_.find(id)->second;
    list.push_back({{"agent_id", agent.id},
                    {"secret", agent.secret},
                    {"hostname", agent.hostname},
                    {"os", agent.os},
                    {"enrolled", agent.enrolledAt}});
  }
  std::string text = dumpedIndented(json{{"last_command_id", lastCommandId_}, {"agents", std::move(list)}});
  return replaceFile(*settings_.stateFile, text, ReplaceMode{0600, ExistingFile::forceModeAndRoot});
}

}  // namespace zanto::devserver
