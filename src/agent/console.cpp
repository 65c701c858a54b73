#include "agent/console.h"

#include <unistd.h>

#include <cerrno>

namespace zanto {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // A closed console has no one left to tell.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace zanto
