#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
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

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

void appendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
}

// Appends the logged form of the character at the start of `text` to `out`
// and returns how many bytes of `text` it stands for.
std::size_t escapeFirst(std::string_view text, std::string& out) {
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHex(out, "\\x", c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    return 1;
  }
  const std::size_t length = validUtf8Length(text);
  if (length == 0) {
    out += replacement;
    return 1;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  if (c == 0xC2 && second <= 0x9F) {  // C1 controls, U+0085 (next line) among them
    appendHex(out, "\\u", second, 4);
  } else if (c == 0xE2 && second == 0x80 && (static_cast<unsigned char>(text[2]) & 0xFE) == 0xA8) {
    appendHex(out, "\\u", 0x2028U + (static_cast<unsigned char>(text[2]) & 1U),
              4);  // line, paragraph separator
  } else {
    out.append(text.substr(0, length));
  }
  return length;
}

// The message as the line shows it: escaped, and cut after keptBytes with
// the marker. Only what is kept is escaped, so a huge message costs no more
// than a short one.
std::string loggedForm(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), keptBytes) + 32);
  std::string piece;
  std::size_t used = 0;
  while (used < message.size()) {
    piece.clear();
    const std::size_t consumed = escapeFirst(message.substr(used), piece);
    if (out.size() + piece.size() > keptBytes) break;
    out += piece;
    used += consumed;
  }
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
