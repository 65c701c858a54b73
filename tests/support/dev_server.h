// The stand-in management server as a test peer: `DevServer` starts the
// built zanto-devserver on free loopback ports, reads both addresses from
// its first line, and stops it when it goes. `client` runs a sub-command
// of its admin interface (queue, set, checkins, results, wait, ...).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/spawned_program.h"

namespace zanto::testing {

class DevServer {
 public:
  // `arguments` follow "serve --token t"; --exit-after bounds a server that a failed test
  // never stops.
  explicit DevServer(const std::vector<std::string>& arguments = {});

  // Empty once the server is up; otherwise why it is not.
  const std::string& error() const { return error_; }
  const std::string& agentUrl() const { return agentUrl_; }
  const std::string& adminUrl() const { return adminUrl_; }

  // Runs `zanto-devserver COMMAND --admin URL ARGUMENTS...`.
  ProgramRun client(const std::string& command, const std::vector<std::string>& arguments = {}) const;

 private:
  test::ScratchDir dir_;
  std::optional<test::SpawnedProgram> program_;
  std::string error_, agentUrl_, adminUrl_;
};

}  // namespace zanto::testing
