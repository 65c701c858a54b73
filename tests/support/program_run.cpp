/*
 * Starts a program with posix_spawn and gathers its output through two pipes, all on the calling
 * thread. runProgram prepares the descriptors, the process group and the argument arrays, then
 * goes round a loop that alternates a non-blocking waitpid with a short read of both pipes, until
 * the program is reaped and its output has ended or the grace is over. What goes wrong before that
 * loop is told as status 127 with a text in `err`, not thrown. environmentWith makes a changed
 * copy of the test's environment to hand over in the options.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace zanto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// After the program has ended, a child it left behind may still hold the
// pipes open; stop reading after this long.
constexpr auto drainGrace = std::chrono::milliseconds(200);

// Owns both ends of a pipe, with -1 standing for a closed end, so an end can be closed early and
// the destructor still closes just what is left, on the early returns too.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of the program; the copies that dup2 makes on 1
    // and 2 do not carry the flag and stay open there.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int readEnd() const { return fds_[0]; }
  [[nodiscard]] int writeEnd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// The result points into `texts`, which must outlive it and stay unchanged. The extra slot is for
// the null that ends an argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// "HOME=/root" gives "HOME"; a text without "=" is its own name, as find then returns npos.
std::string_view nameOf(std::string_view assignment) { return assignment.substr(0, assignment.find('=')); }

// Reads what is ready on the open pipes into their texts; a pipe at its end is closed.
void readReady(Pipe* pipes[2], std::string* texts[2], Clock::time_point until) {
  pollfd fds[2];
  // poll passes over a negative descriptor and leaves its revents at 0, so a closed pipe needs no
  // special case. With both closed the call is a plain wait until `until`.
  for (int i = 0; i < 2; ++i) fds[i] = {pipes[i]->readEnd(), POLLIN, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // A negative timeout would make poll wait without end, so a moment already past counts as 0.
  const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
  if (ready <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[8192];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A read that was only interrupted leaves the pipe open for the next round; the end or
      // another error closes it.
      pipes[i]->closeRead();
    }
  }
}

}  // namespace

std::vector<std::string> environmentWith(std::initializer_list<std::string> overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = nameOf(*entry);
    bool replaced = false;
    // Whole names are compared, so overriding HOME leaves a variable such as HOMEDIR alone.
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == name;
    if (!replaced) result.emplace_back(*entry);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

ProgramRun runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  ProgramRun run;
  if (argv.empty()) {
    run.status = 127;
    run.err = "runProgram: no program given";
    return run;
  }
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    run.status = 127;
    run.err = std::string("pipe: ") + std::generic_category().message(errno);
    return run;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);
  ::posix_spawnattr_init(&attributes);
  // A process group of its own, so that the deadline kills whatever it started too.
  ::posix_spawnattr_setpgroup(&attributes, 0);
  // An ignored signal stays ignored across exec; this gives the program the default SIGPIPE even
  // when the test process ignores it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn takes non-const char pointers, so they point into copies, which live past the
  // call.
  auto arguments = argv;
  auto environment = options.environment;
  auto argumentPointers = pointers(arguments);
  std::vector<char*> environmentPointers;
  if (environment) environmentPointers = pointers(*environment);
  // A vector that is set but has no entries gives an empty environment; only an unset one passes
  // on the test's own.
  char** envp = environment ? environmentPointers.data() : environ;

  pid_t pid = -1;
  const bool searchPath = argv[0].find('/') == std::string::npos;
  const int spawnError =
      searchPath
          ? ::posix_spawnp(&pid, argumentPointers[0], &actions, &attributes, argumentPointers.data(), envp)
          : ::posix_spawn(&pid, argumentPointers[0], &actions, &attributes, argumentPointers.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // While this process holds a write end, its pipe never reports its end, so both go before the
  // first read.
  out.closeWrite();
  err.closeWrite();
  if (spawnError != 0) {
    run.status = 127;
    run.err = argv[0] + ": " + std::generic_category().message(spawnError);
    return run;
  }

  Pipe* pipes[2] = {&out, &err};
  std::string* texts[2] = {&run.out, &run.err};
  const auto deadline = Clock::now() + options.deadline;
  int waitStatus = 0;
  bool ended = false;
  Clock::time_point drainUntil;
  for (;;) {
    // Once reaped, the pid must not be waited for again, hence the check of `ended` first.
    if (!ended && ::waitpid(pid, &waitStatus, WNOHANG) == pid) {
      ended = true;
      drainUntil = Clock::now() + drainGrace;
    }
    const bool open = out.readEnd() >= 0 || err.readEnd() >= 0;
    const auto now = Clock::now();
    if (ended && (!open || now >= drainUntil)) break;
    // Done once. The child leads its own group, so -pid names the group; the loop then goes on
    // until waitpid has reaped the killed program.
    if (!ended && !run.timedOut && now >= deadline) {
      run.timedOut = true;
      ::kill(-pid, SIGKILL);
    }
    // Short slices: the end of the program is noticed while a descendant keeps the pipes open.
    auto until = now + std::chrono::milliseconds(20);
    // After a timeout the deadline lies in the past; keeping it as a bound would turn every poll
    // into a busy 0 ms one.
    if (!run.timedOut) until = std::min(until, deadline);
    if (ended) until = std::min(until, drainUntil);
    readReady(pipes, texts, until);
  }
  // A descendant still holding the pipes would outlive the test: end it with its group.
  if (!run.timedOut && (out.readEnd() >= 0 || err.readEnd() >= 0)) ::kill(-pid, SIGKILL);
  // A run past its deadline keeps status -1, even if the program managed to exit just before the
  // kill.
  if (WIFEXITED(waitStatus) && !run.timedOut) {
    run.status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    run.signal = WTERMSIG(waitStatus);
  }
  return run;
}

}  // namespace zanto::testing
