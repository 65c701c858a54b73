// One command queued by the management server, as listed in a check-in reply.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json_reader.h"

namespace zanto {

struct Command {
  std::int32_t id = 0;
  std::string kind, shell, body;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Command::id), json::field("kind", &Command::kind),
                      json::field("shell", &Command::shell), json::field("body", &Command::body)};
  }
};

}  // namespace zanto
