// The stand-in management server as a test peer: `DevServer` starts the
// built zanto-devserver on free loopback ports, reads both addresses from
// its first line, and stops it when it goes. `client` runs a sub-command
// of its admin interface (queue, set, checkins, results, wait, ...).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "support/program_run.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"

namespace zanto::testing {

// The built zanto-devserver, for a test that runs it by itself.
std::string devserverBinary();

class DevServer {
 public:
  // `arguments` follow "serve --token t --exit-after 300": every server takes
  // the token "t", and --exit-after bounds a server that a failed test never stops.
  explicit DevServer(const std::vector<std::string>& arguments = {});

  // Whether the server is up; when not, error() says why.
  [[nodiscard]] bool started() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& agentUrl() const { return agentUrl_; }
  [[nodiscard]] const std::string& adminUrl() const { return adminUrl_; }

  // Sends SIGTERM and gives the exit status (-1 when it had to be killed).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the server to end by itself; its exit status, or -1.
  int awaitEnd(std::chrono::milliseconds limit);

  // What the server has printed on standard output so far.
  [[nodiscard]] std::string output() const;

  // Runs `zanto-devserver COMMAND --admin URL ARGUMENTS...`, killed after `deadline`.
  [[nodiscard]] ProgramRun client(const std::string& command, const std::vector<std::string>& arguments = {},
                                  std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  // POSTs the JSON text `body` to the admin interface at `path` ("/api/queue",
  // "/api/rules") from this process and gives the reply's body: for tests that
  // queue commands or shape replies by the thousand, where a client run each
  // would take minutes. A reply other than 200 is an error.
  [[nodiscard]] Result<std::string> adminPost(std::string_view path, std::string_view body) const;

 private:
  void parseFirstLine(const std::string& line);

  TempDir dir_;
  std::optional<SpawnedProgram> program_;
  std::string error_, agentUrl_, adminUrl_;
};

}  // namespace zanto::testing
