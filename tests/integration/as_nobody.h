// Running the built agent without root: as nobody, through setpriv.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace zanto::testing {

// setpriv's words that run the rest as nobody, 65534 on Debian and most distributions.
inline const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups", "--"};

// A copy of the built agent in `dir`, since the build tree may lie where nobody cannot reach
// (under /root, say); none when setpriv is missing or nobody still cannot run it.
inline std::optional<std::filesystem::path> agentForNobody(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms(0755));
  const fs::path agent = dir / "zanto-agent";
  fs::copy_file(ZANTO_AGENT_BINARY, agent, fs::copy_options::overwrite_existing);
  fs::permissions(agent, fs::perms(0755));
  auto probe = asNobody;
  probe.insert(probe.end(), {"test", "-x", agent.string()});
  if (runProgram(probe).status != 0) return std::nullopt;
  return agent;
}

}  // namespace zanto::testing
