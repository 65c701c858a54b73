// Real programs as test peers (tinyproxy, nghttpd, the stand-in server): a
// program running in the background for the length of a test, and the
// loopback ports to put it on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zanto::testing {

// A program running in the background until it is stopped or the object
// goes: then SIGTERM, and SIGKILL if it has not ended within a second.
class SpawnedProgram {
 public:
  // Standard output goes to `log`, and standard error too unless `errorLog` is given.
  SpawnedProgram(const std::vector<std::string>& argv, const std::filesystem::path& log,
                 const std::optional<std::filesystem::path>& errorLog = std::nullopt);
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Whether it has ended by now (it is reaped then).
  bool ended();

  // Both give its exit status (128 + the signal that ended it), or -1 when it
  // was still running after `limit` and had to be killed. stop() sends
  // SIGTERM first; awaitEnd() leaves it to end by itself. Once it has ended,
  // either gives the same status again.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(1));
  int awaitEnd(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // set once it has been reaped
};

// A loopback port that was free a moment ago.
int freePort();
// True once something accepts connections on 127.0.0.1:port.
bool waitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zanto::testing
