// How a test shapes the server's next replies: for one endpoint, one agent or
// all, the next `count` replies (or every reply while `count` is 0) get the
// fields a rule sets. A rule that sets nothing answers normally.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto::devserver {

enum class Endpoint { enroll, checkin, result };

std::string_view endpointName(Endpoint endpoint);
std::optional<Endpoint> endpointNamed(std::string_view name);

struct ReplyRule {
  Endpoint endpoint = Endpoint::checkin;
  std::string agentId;                   // empty: every agent (enroll replies have none)
  int count = 1;                         // replies still to shape; 0: every reply until the rules are cleared
  std::optional<std::int64_t> interval;  // check-in replies
  std::optional<bool> inventoryDue;      // check-in replies
  std::optional<int> status;             // otherwise 200
  std::optional<std::string> body;       // sent as is in place of the normal body
  std::chrono::milliseconds delay{0};    // before the reply is sent

  [[nodiscard]] nlohmann::json toJson() const;
  // The admin interface's form of a rule; every key optional but "endpoint".
  static Result<ReplyRule> fromJson(const nlohmann::json& value);
};

}  // namespace zanto::devserver
