#include "reply_rule.h"

#include <limits>

#include "json_values.h"

namespace zanto::devserver {
namespace {

using nlohmann::json;

// An integer member of `object` within [low, high]; none when the key is
// absent or null.
Result<std::optional<std::int64_t>> readInteger(const json& object, const char* key, std::int64_t low,
                                                std::int64_t high) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::int64_t>();
  std::optional<std::int64_t> number = integerIn(*found, low, high);
  if (!number) {
    return Error{std::string(key) + ": expected an integer from " + std::to_string(low) + " to " +
                 std::to_string(high)};
  }
  return number;
}

}  // namespace

std::string_view endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::enroll:
      return "enroll";
    case Endpoint::checkin:
      return "checkin";
    case Endpoint::result:
      return "result";
  }
  return "";
}

std::optional<Endpoint> endpointNamed(std::string_view name) {
  for (Endpoint endpoint : {Endpoint::enroll, Endpoint::checkin, Endpoint::result}) {
    if (endpointName(endpoint) == name) return endpoint;
  }
  return std::nullopt;
}

json ReplyRule::toJson() const {
  json value = {{"endpoint", endpointName(endpoint)}, {"count", count}, {"delay_ms", delay.count()}};
  if (!agentId.empty()) value["agent_id"] = agentId;
  if (interval) value["interval"] = *interval;
  if (inventoryDue) value["inventory_due"] = *inventoryDue;
  if (status) value["status"] = *status;
  if (body) value["body"] = *body;
  return value;
}

Result<ReplyRule> ReplyRule::fromJson(const json& value) {
  if (!value.is_object()) return Error{"a rule is a JSON object"};
  ReplyRule rule;
  auto endpoint = value.find("endpoint");
  if (endpoint == value.end() || !endpoint->is_string()) return Error{"endpoint: expected a text"};
  std::optional<Endpoint> named = endpointNamed(endpoint->get_ref<const std::string&>());
  if (!named) return Error{"endpoint: expected enroll, checkin or result"};
  rule.endpoint = *named;

  if (auto agent = value.find("agent_id"); agent != value.end() && !agent->is_null()) {
    if (!agent->is_string()) return Error{"agent_id: expected a text"};
    rule.agentId = agent->get<std::string>();
  }
  if (auto due = value.find("inventory_due"); due != value.end() && !due->is_null()) {
    if (!due->is_boolean()) return Error{"inventory_due: expected true or false"};
    rule.inventoryDue = due->get<bool>();
  }
  if (auto body = value.find("body"); body != value.end() && !body->is_null()) {
    if (!body->is_string()) return Error{"body: expected a text"};
    rule.body = body->get<std::string>();
  }

  const auto count = readInteger(value, "count", 0, 1'000'000);
  if (!count) return count.error();
  const auto interval = readInteger(value, "interval", std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max());
  if (!interval) return interval.error();
  const auto status = readInteger(value, "status", 100, 599);
  if (!status) return status.error();
  const auto delayMs = readInteger(value, "delay_ms", 0, 600'000);
  if (!delayMs) return delayMs.error();
  if (count.value()) rule.count = static_cast<int>(*count.value());
  if (interval.value()) rule.interval = *interval.value();
  if (status.value()) rule.status = static_cast<int>(*status.value());
  if (delayMs.value()) rule.delay = std::chrono::milliseconds(*delayMs.value());
  return rule;
}

}  // namespace zanto::devserver
