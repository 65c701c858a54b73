// Everything the stand-in server knows, behind one mutex: the installation
// tokens, the enrolled agents with their identities, queued commands, last
// metrics and inventory, bounded histories of what arrived, and the rules
// that shape the next replies. The agent endpoints and the admin interface
// are thin adapters over this class; nothing here knows about HTTP
// libraries, so one request is one call that records it and decides the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "reply_rule.h"

namespace zanto::devserver {

struct Settings {
  std::vector<std::string> tokens;                 // installation tokens that enroll
  std::int64_t interval = 60;                      // the check-in replies' "interval"
  std::size_t historyLimit = 1000;                 // requests kept per list (older ones are dropped)
  std::optional<std::filesystem::path> stateFile;  // identities kept across restarts
  bool verbose = false;                            // one log line per request
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request of an agent, as it arrived.
struct Request {
  Headers headers;
  std::string body;
  std::string version;  // "HTTP/1.1"
  std::string peer;     // "127.0.0.1:40312": one value per connection
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct QueuedCommand {
  std::int32_t id = 0;
  std::string kind, shell, body;
};

class ServerState {
 public:
  explicit ServerState(Settings settings);

  // Reads the identities of the state file, when one is set and exists.
  Status load();

  // The three agent endpoints.
  Reply enroll(const Request& request);
  Reply checkin(const Request& request);
  Reply result(const Request& request);

  // Queues a command for one agent, or for every enrolled agent when
  // `agentId` is empty; returns the new commands' ids. `command.id` 0 lets
  // the server assign the id, any other value is used as given.
  Result<std::vector<std::int32_t>> queue(const std::string& agentId, const QueuedCommand& command);
  void addRule(ReplyRule rule);
  void clearRules();

  // Views for the admin interface.
  nlohmann::json agents() const;
  nlohmann::json enrollments() const;
  nlohmann::json checkins(const std::string& agentId) const;  // empty: all agents
  nlohmann::json results(const std::string& agentId) const;   // empty: all agents
  nlohmann::json rules() const;
  nlohmann::json stats() const;

 private:
  struct Agent {
    std::string id, secret, hostname, os, enrolledAt;
    std::string lastSeen;                // time of the last check-in
    nlohmann::json metrics, inventory;   // the last ones received; null until then
    std::vector<QueuedCommand> pending;  // listed until their result arrives
    std::deque<nlohmann::json> checkins, results;
    std::uint64_t checkinTotal = 0, resultTotal = 0;
  };

  // What an endpoint decided: the reply, and the line for the log (none when empty).
  struct Handled {
    Reply reply;
    std::string line;
  };
  using AgentHandler = Handled (ServerState::*)(Agent& agent, const Request& request);

  // Runs one endpoint's decision under the mutex, then writes its log line.
  Reply handle(const std::function<Handled()>& decide);
  Handled enrollLocked(const Request& request);
  // The one identity check of the endpoints that only enrolled agents call:
  // a request without a known identity is refused with 401 as "ENDPOINT
  // refused: why", anything else goes to `handler` with its agent.
  Handled asAgent(std::string_view endpoint, AgentHandler handler, const Request& request);
  Handled checkinLocked(Agent& agent, const Request& request);
  Handled resultLocked(Agent& agent, const Request& request);
  // The agent named by the identity headers; the error says why there is none.
  Result<Agent*> authenticate(const Request& request);
  std::optional<ReplyRule> takeRule(Endpoint endpoint, const std::string& agentId);
  // The record of one request: sequence number, times, headers (as "Name: value", in the
  // order of names, since the HTTP library keeps no other), body.
  nlohmann::json arrival(const Request& request);
  void remember(std::deque<nlohmann::json>& history, nlohmann::json record) const;
  Status save() const;

  const Settings settings_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex mutex_;
  std::map<std::string, Agent, std::less<>> agents_;
  std::vector<std::string> agentOrder_;  // enrollment order, for the views
  std::deque<nlohmann::json> enrollments_;
  std::vector<ReplyRule> rules_;
  std::int32_t lastCommandId_ = 0;
  std::uint64_t sequence_ = 0;  // numbers every recorded request
  std::uint64_t checkinCount_ = 0, resultCount_ = 0, refusedCount_ = 0;
};

}  // namespace zanto::devserver
