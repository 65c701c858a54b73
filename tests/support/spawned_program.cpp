/*
 * Runs a program in the background with its output in files and turns its end into a single
 * number. The constructor starts it; ended() reaps it without blocking and keeps the result in
 * `status_`, which stop() and awaitEnd() poll for and return. Once `status_` is set, the pid is
 * neither waited for nor signalled again. For a server, a test takes a port from freePort(),
 * starts the program on it and calls waitForListener() before connecting.
 */
#include "support/spawned_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace zanto::testing {
namespace {

// Returns -1 when the program cannot be started. The logs are opened in the child and emptied
// first.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
            const std::optional<std::filesystem::path>& errorLog) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (errorLog) {
    posix_spawn_file_actions_addopen(&actions, 2, errorLog->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    // Comes after the open of 1, whose file it shares. One common offset lets the two outputs
    // follow each other; opening the log twice would let them overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& argv, const std::filesystem::path& log,
                               const std::optional<std::filesystem::path>& errorLog)
    : pid_(spawn(argv, log, errorLog)) {
  // A throwing constructor means the destructor does not run, so stop() never sends a signal to
  // pid -1, which kill takes as every process it may reach.
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

SpawnedProgram::~SpawnedProgram() { stop(); }

bool SpawnedProgram::ended() {
  if (status_) return true;
  int status = 0;
  // Gives 0 while the program still runs, which leaves `status_` unset. An end by SIGTERM (15) is
  // kept as 143.
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (done < 0) {
    status_ = -1;  // not a child of ours any more: nothing left to wait for
  }
  return status_.has_value();
}

int SpawnedProgram::stop(std::chrono::milliseconds limit) {
  // Asking first matters: the pid of a reaped program may already belong to another process.
  if (!ended()) kill(pid_, SIGTERM);
  return awaitEnd(limit);
}

int SpawnedProgram::awaitEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the wait after it may block. The result is -1, not 137, to
      // tell a forced end from one by itself.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return *status_;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed again, so the port is not reserved: use it soon.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool waitForListener(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, as one whose connect failed cannot be relied on for another.
    // The listener sees the successful try as a connection that closes without sending anything.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zanto::testing
