// The process-wide log. Every line starts with the local date and time as
// "YYYY/MM/DD HH:MM:SS " and ends with exactly one line feed; each line is
// one write(2) under the logger's own lock, so lines from different threads
// never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zanto {

// Writes one log line. Whatever the message holds (a server's error body, a
// command's kind), it stays one line that cannot pass for another: a final
// line feed ends the line, and the rest is escaped (base/escape.h). Beyond
// the first 2048 bytes of the escaped text, cut between two characters, the
// line ends with "… [N byte omessi]", N the bytes of the message left out.
// A write that fails (a closed reader, a full disk) drops the line.
void logLine(std::string_view message);

// The line logLine writes for `message` at the instant `when`.
std::string logLineAt(std::chrono::system_clock::time_point when, std::string_view message);

// Sends the log to `fd` instead of standard error. Start-up and tests only.
void setLogDescriptor(int fd);

}  // namespace zanto
