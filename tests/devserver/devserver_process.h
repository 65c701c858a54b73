// Runs the built zanto-devserver for a test: `DevServer` starts `serve` on
// free ports of 127.0.0.1, reads the addresses from its first line, and
// stops it with SIGTERM when it goes out of scope; `runProgram` runs any
// program to its end and keeps what it printed. End-to-end tests of the
// agent can use both: include "devserver/devserver_process.h" and define
// ZANTO_DEVSERVER_BINARY as this directory's CMakeLists.txt does.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zanto::testing {

// A fresh directory under the temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zanto-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A started child whose standard output and error go to files of `dir`.
inline pid_t spawnInto(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status of `pid` (128 + the signal when one ended it), or -1 when
// it has not ended within `limit`; then it is killed.
inline int awaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct RunOutcome {
  int exitCode = -1;
  std::string out, err;
};

inline RunOutcome runProgram(const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  TempDir dir;
  RunOutcome outcome;
  pid_t pid = spawnInto(argv, dir.path());
  if (pid < 0) return outcome;
  outcome.exitCode = awaitExit(pid, limit);
  outcome.out = readWhole(dir.path() / "stdout");
  outcome.err = readWhole(dir.path() / "stderr");
  return outcome;
}

inline std::string devserverBinary() { return ZANTO_DEVSERVER_BINARY; }

class DevServer {
 public:
  // `arguments` follow "serve"; the ports are chosen by the server unless
  // the arguments give them. --exit-after bounds a server that a failed
  // test never stops.
  explicit DevServer(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {devserverBinary(), "serve", "--exit-after", "300"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = spawnInto(argv, dir_.path());
    if (pid_ < 0) {
      error_ = "cannot start " + argv[0];
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string out = readWhole(dir_.path() / "stdout");
      if (auto end = out.find('\n'); end != std::string::npos) {
        parseFirstLine(out.substr(0, end));
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() >= deadline) {
        error_ = "the server did not start: " + readWhole(dir_.path() / "stderr");
        if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~DevServer() { stop(); }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  [[nodiscard]] bool started() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& agentUrl() const { return agentUrl_; }
  [[nodiscard]] const std::string& adminUrl() const { return adminUrl_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Sends SIGTERM and returns the exit status (-1 when it had to be killed).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ < 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    exitStatus_ = awaitExit(pid_, limit);
    pid_ = -1;
    return exitStatus_;
  }

  // Waits for the server to end by itself; its exit status, or -1.
  int awaitEnd(std::chrono::milliseconds limit) {
    if (pid_ < 0) return exitStatus_;
    exitStatus_ = awaitExit(pid_, limit);
    pid_ = -1;
    return exitStatus_;
  }

  // What the server has printed on standard output so far.
  [[nodiscard]] std::string output() const { return readWhole(dir_.path() / "stdout"); }

  // Runs a client sub-command against this server's admin interface.
  [[nodiscard]] RunOutcome client(const std::string& command,
                                  const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> argv = {devserverBinary(), command, "--admin", adminUrl_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
  }

 private:
  void parseFirstLine(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "listening") error_ = "unexpected first line: " + line;
    while (words >> word) {
      if (word.rfind("agent=", 0) == 0) agentUrl_ = word.substr(6);
      if (word.rfind("admin=", 0) == 0) adminUrl_ = word.substr(6);
    }
    if (agentUrl_.empty() || adminUrl_.empty()) error_ = "unexpected first line: " + line;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string error_, agentUrl_, adminUrl_;
};

}  // namespace zanto::testing
