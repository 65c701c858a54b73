// How fast the process runner drains a child that writes a lot, and how
// little memory it needs for it: a child writes 1 GiB (or the byte count
// given as the first argument) through runCmd, through a plain read loop on
// a pipe, and through a shell pipeline into cat. Each way runs five times;
// the best wall time is shown, with the CPU time of that run. Then as many
// bytes of lines through runListing, which reads them whole up to its bound
// and closes the pipe there: what it kept, its time and the memory it took.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "exec/process_runner.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Usage {
  double wall = 0;
  double ownCpu = 0;    // the benchmark process: user and system
  double childCpu = 0;  // the children it waited for
};

Usage measure(const std::function<void()>& work) {
  rusage selfBefore{};
  rusage childrenBefore{};
  getrusage(RUSAGE_SELF, &selfBefore);
  getrusage(RUSAGE_CHILDREN, &childrenBefore);
  const auto start = Clock::now();
  work();
  const auto wall = std::chrono::duration<double>(Clock::now() - start).count();
  rusage selfAfter{};
  rusage childrenAfter{};
  getrusage(RUSAGE_SELF, &selfAfter);
  getrusage(RUSAGE_CHILDREN, &childrenAfter);
  auto cpu = [](const rusage& before, const rusage& after) {
    return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
           seconds(before.ru_stime);
  };
  return {wall, cpu(selfBefore, selfAfter), cpu(childrenBefore, childrenAfter)};
}

Usage best(const std::function<void()>& work) {
  Usage fastest = measure(work);
  for (int i = 1; i < 5; ++i) {
    const Usage next = measure(work);
    if (next.wall < fastest.wall) fastest = next;
  }
  return fastest;
}

pid_t spawn(std::vector<std::string> arguments, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) std::exit(2);
  return pid;
}

void waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
}

// The same child, its output read from a pipe in 64 KiB pieces and thrown away.
void plainRead(const std::string& count) {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  const pid_t pid = spawn({"head", "-c", count, "/dev/zero"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  static std::array<char, 64 * 1024> chunk;
  while (read(ends[0], chunk.data(), chunk.size()) > 0) {
  }
  close(ends[0]);
  waitFor(pid);
}

void print(const char* name, const Usage& usage, double baseline) {
  std::printf("%-22s wall %7.3f s (%.2fx cat)  cpu: own %6.3f s, children %6.3f s\n", name, usage.wall,
              usage.wall / baseline, usage.ownCpu, usage.childCpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string count = argc > 1 ? argv[1] : "1073741824";
  std::size_t kept = 0;

  const Usage runner = best([&] {
    const auto outcome = zanto::runCmd(std::chrono::minutes(10), "head", {"-c", count, "/dev/zero"});
    if (outcome.exitCode != 0) std::exit(3);
    kept = outcome.output.size();
  });
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const long peakKiB = self.ru_maxrss;

  const Usage plain = best([&] { plainRead(count); });
  const Usage cat = best([&] {
    waitFor(spawn({"sh", "-c", "head -c " + count + " /dev/zero | cat >/dev/null"}, nullptr));
  });

  std::printf("child writes %s bytes; runCmd kept %zu\n", count.c_str(), kept);
  print("runCmd", runner, cat.wall);
  print("plain pipe read", plain, cat.wall);
  print("head | cat >/dev/null", cat, cat.wall);
  std::printf("peak resident memory after the runCmd runs: %ld KiB (%.2f MB)\n", peakKiB,
              static_cast<double>(peakKiB) * 1024 / 1e6);

  std::size_t listed = 0;
  const auto listOnce = [&] {
    const auto outcome =
        zanto::runListing(std::chrono::minutes(10), "sh", {"-c", "yes zanto-package | head -c " + count});
    listed = outcome.output.size();
  };
  // The peak of the first run alone: later ones find the heap that the C
  // library kept from it for reuse.
  listOnce();
  getrusage(RUSAGE_SELF, &self);
  const long listingPeakKiB = self.ru_maxrss;
  const Usage listing = best(listOnce);
  std::printf("runListing of as many bytes of lines kept %zu (bound %zu)\n", listed, zanto::listingBound);
  print("runListing", listing, cat.wall);
  std::printf("peak resident memory after one runListing run: %ld KiB (%.2f MB)\n", listingPeakKiB,
              static_cast<double>(listingPeakKiB) * 1024 / 1e6);
  return 0;
}
