#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "base/escape.h"
#include "base/write_all.h"

// A 32-bit time_t ends on 2038-01-19, well within the life of the small
// boards the agent runs on: the build asks for the 64-bit one everywhere.
static_assert(sizeof(std::time_t) == 8, "build with _TIME_BITS=64");

namespace zanto {
namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO;

// Bytes of the escaped message a line keeps: a server's error body or a
// command's text can be megabytes, written again at every retry.
constexpr std::size_t keptBytes = 2048;

// The message as the line shows it: escaped, and cut after keptBytes with
// the marker. Only what is kept is escaped, so a huge message costs no more
// than a short one.
std::string loggedForm(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), keptBytes) + 32);
  const std::size_t used = appendEscaped(out, message, keptBytes);
  // N counts bytes of the message as the caller gave it (its final line feed
  // aside), before escaping: what is missing, not what its escapes would
  // have taken.
  if (used < message.size()) out += "… [" + std::to_string(message.size() - used) + " byte omessi]";
  return out;
}

}  // namespace

std::string logLineAt(std::chrono::system_clock::time_point when, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::string shown = loggedForm(message);

  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  const auto stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stampLength + shown.size() + 1);
  line.append(stamp, stampLength);
  line.append(shown);
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  const std::string line = logLineAt(std::chrono::system_clock::now(), message);
  const std::lock_guard lock(logMutex);
  // A failing log has nowhere to report to: the line is dropped, and a
  // reader that has gone (EPIPE, with SIGPIPE ignored) is not waited for.
  (void)writeAll(logFd, line);
}

void setLogDescriptor(int fd) {
  const std::lock_guard lock(logMutex);
  logFd = fd;
}

}  // namespace zanto
