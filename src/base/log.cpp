#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace zanto {
namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nowhere to report a failing log.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const auto stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stampLength + message.size() + 1);
  line.append(stamp, stampLength);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  const std::lock_guard lock(logMutex);
  writeAll(logFd, line);
}

void setLogDescriptor(int fd) {
  const std::lock_guard lock(logMutex);
  logFd = fd;
}

}  // namespace zanto
