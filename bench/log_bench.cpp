// What one log line costs and writes, by the size and content of its
// message: a huge message (a server's error body at every retry) must cost
// and write no more than the first 2048 bytes of it would.
//   log_bench [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  char name[] = "/tmp/zanto-log-bench-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return 1;
  ::unlink(name);
  zanto::setLogDescriptor(fd);

  const std::vector<std::pair<const char*, std::string>> messages = {
      {"short line", "checkin: server: 500 Internal Server Error errore interno"},
      {"3 MiB of text", std::string(3 << 20, 'x')},
      {"3 MiB of line feeds", std::string(3 << 20, '\n')},
      {"3 MiB of stray bytes", std::string(3 << 20, '\xff')},
  };
  std::printf("%-22s %12s %14s\n", "message", "us per line", "bytes per line");
  for (const auto& [label, message] : messages) {
    struct stat before {};
    ::fstat(fd, &before);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) zanto::logLine(message);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    struct stat after {};
    ::fstat(fd, &after);
    std::printf("%-22s %12.2f %14lld\n", label, took.count() / rounds,
                static_cast<long long>((after.st_size - before.st_size) / rounds));
  }
  zanto::setLogDescriptor(STDERR_FILENO);
  ::close(fd);
  return 0;
}
