#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "base/write_all.h"

namespace zanto {
namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO;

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
  (void)writeAll(logFd, line);  // A failing log has nowhere to report to.
}

void setLogDescriptor(int fd) {
  const std::lock_guard lock(logMutex);
  logFd = fd;
}

}  // namespace zanto
