// The command-line options of every sub-command: "--name value",
// "--name=value" or a bare "--name" for a switch. Each sub-command names the
// options it takes; anything else is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zanto::devserver {

struct KnownOptions {
  std::set<std::string, std::less<>> valued;    // take a value; may be repeated
  std::set<std::string, std::less<>> switches;  // take none
};

class Options {
 public:
  static Result<Options> parse(const std::vector<std::string>& arguments, const KnownOptions& known);

  [[nodiscard]] bool has(std::string_view name) const;
  // The last value given for `name`.
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  // Every value given for `name`, in order.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
  // The last value of `name` as an integer within [low, high]; `fallback`
  // when the option is absent.
  Result<std::int64_t> integer(std::string_view name, std::int64_t fallback, std::int64_t low,
                               std::int64_t high) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::set<std::string, std::less<>> switches_;
};

// "HOST:PORT" split at its last colon; the port is 0 to 65535.
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> parseHostPort(std::string_view text);

}  // namespace zanto::devserver
