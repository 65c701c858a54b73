// What one log line costs the caller and what it writes, by the size and
// content of its message: a huge message (a server's error body at every
// retry) must cost and write no more than the first 2048 bytes of it would.
// The lines go to a file in bursts of `rounds`; "caller" is what logLine
// takes, "written" adds the wait for the writer thread to write the burst,
// "bytes per line" is what each line written took, and "lost" counts the
// lines the bounded buffer had no room for while the writer was behind.
// The last row logs into a pipe nobody reads, as under a journal that
// hangs: the caller's cost must stay as small, and every line past the
// buffer is lost and counted.
//   log_bench [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// The lines the log reports lost in `text`.
long long lostIn(std::string_view text) {
  constexpr std::string_view words = " righe di log perse\n";
  long long lost = 0;
  for (auto at = text.find(words); at != std::string_view::npos; at = text.find(words, at + 1)) {
    auto start = at;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    lost += std::atoll(std::string(text.substr(start, at - start)).c_str());
  }
  return lost;
}

std::string readFrom(int fd, off_t from, off_t to) {
  std::string text(static_cast<std::size_t>(to - from), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace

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
  std::printf("%-24s %12s %12s %14s %8s\n", "message", "us caller", "us written", "bytes per line", "lost");
  for (const auto& [label, message] : messages) {
    struct stat before {};
    ::fstat(fd, &before);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) zanto::logLine(message);
    const Micros called = Clock::now() - start;
    if (!zanto::flushLog(std::chrono::seconds(60))) return 2;
    const Micros written = Clock::now() - start;
    struct stat after {};
    ::fstat(fd, &after);
    const std::string text = readFrom(fd, before.st_size, after.st_size);
    const auto lines = std::max<long long>(std::count(text.begin(), text.end(), '\n'), 1);
    std::printf("%-24s %12.2f %12.2f %14lld %8lld\n", label, called.count() / rounds,
                written.count() / rounds, static_cast<long long>(text.size()) / lines, lostIn(text));
  }
  zanto::setLogDescriptor(STDERR_FILENO);
  ::close(fd);

  // A pipe nobody reads until the burst is over.
  int ends[2];
  if (::pipe(ends) != 0) return 1;
  zanto::setLogDescriptor(ends[1]);
  const std::string& shortLine = messages.front().second;
  const auto start = Clock::now();
  for (int i = 0; i < rounds * 10; ++i) zanto::logLine(shortLine);
  const Micros called = Clock::now() - start;
  std::string drained;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) drained.append(buffer, n);
  });
  zanto::setLogDescriptor(STDERR_FILENO);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  std::printf("%-24s %12.2f %12s %14s %8lld\n", "short line, unread pipe", called.count() / (rounds * 10),
              "-", "-", lostIn(drained));
  return 0;
}
