#include "exec/systemctl.h"

#include <chrono>
#include <vector>

namespace zanto::systemctl {
namespace {

constexpr std::string_view program = "systemctl";
constexpr std::string_view agentUnit = "zanto-agent";
constexpr std::chrono::milliseconds unitFileLimit = std::chrono::seconds(60);
constexpr std::chrono::milliseconds actionLimit = std::chrono::seconds(120);

}  // namespace

Outcome daemonReload() { return runCmd(unitFileLimit, program, {"daemon-reload"}); }

Outcome enableNow() { return runCmd(unitFileLimit, program, {"enable", "--now", std::string(agentUnit)}); }

Outcome disableNow() { return runCmd(unitFileLimit, program, {"disable", "--now", std::string(agentUnit)}); }

Outcome action(std::string_view action, std::string_view name) {
  return runCmd(actionLimit, program, {std::string(action), std::string(name)});
}

std::string isActive(std::string_view name) { return output(program, {"is-active", std::string(name)}); }

std::string getDefault(std::chrono::milliseconds limit, std::size_t bound) {
  return listing(limit, program, {"get-default"}, bound);
}

std::string listServices(std::chrono::milliseconds limit, std::size_t bound) {
  return listing(limit, program,
                 {"list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"}, bound);
}

}  // namespace zanto::systemctl
