// Real programs as test peers (tinyproxy, nghttpd): a scratch directory that
// is removed with everything in it, a program running in the background for
// the length of a test, and the loopback ports to put it on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zanto::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program running in the background until the object goes: then SIGTERM,
// and SIGKILL if it has not ended within a second.
class SpawnedProgram {
 public:
  SpawnedProgram(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A loopback port that was free a moment ago.
int freePort();
// True once something accepts connections on 127.0.0.1:port.
bool waitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The whole content of a file, or the empty text.
std::string fileText(const std::filesystem::path& path);

}  // namespace zanto::test
