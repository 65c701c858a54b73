// The process-wide log. Every line starts with the local date and time as
// "YYYY/MM/DD HH:MM:SS " and ends with exactly one line feed; each line is
// one write(2) under the logger's own lock, so lines from different threads
// never interleave.
#pragma once

#include <string_view>

namespace zanto {

// Writes one log line (a line feed is added unless the message ends with one).
void logLine(std::string_view message);

// Sends the log to `fd` instead of standard error. Start-up and tests only.
void setLogDescriptor(int fd);

}  // namespace zanto
