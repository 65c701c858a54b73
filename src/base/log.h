// The process-wide log. Every line starts with the local date and time as
// "YYYY/MM/DD HH:MM:SS " and ends with exactly one line feed.
//
// Logging never waits for the reader (a journal that hangs, a pipe nobody
// reads): logLine puts the whole line in a bounded buffer and a writer
// thread of the log's own writes it, so lines from different threads never
// interleave and keep the order in which they were logged. When the reader
// falls so far behind that the buffer is full, lines are dropped and
// counted; once the reader has taken half of the buffer, the line
// "N righe di log perse" stands where the N lost lines would have been.
// Lines still waiting when the process exits are written, for as long as a
// short bound allows, so a stuck reader never holds up the exit either.
// Where no thread can be started the lines are written by the caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zanto {

// Logs one line. Whatever the message holds (a server's error body, a
// command's kind), it stays one line that cannot pass for another: a final
// line feed ends the line, and the rest is escaped (base/escape.h). Beyond
// the first 2048 bytes of the escaped text, cut between two characters, the
// line ends with "… [N byte omessi]", N the bytes of the message left out.
// A write that fails (a reader that has gone, a full disk) drops its lines.
void logLine(std::string_view message);

// The line logLine writes for `message` at the instant `when`.
std::string logLineAt(std::chrono::system_clock::time_point when, std::string_view message);

// Waits until every line logged so far has been written (or its write has
// failed), for `limit` at most: the console calls it before each of its own
// lines, which share standard error with the log. False when the limit
// ended the wait.
bool flushLog(std::chrono::milliseconds limit);

// Sends the log to `fd` instead of standard error, once every line logged
// before has been written to the descriptor it was meant for, however long
// that takes: the caller may close the old descriptor as soon as this
// returns. Start-up and tests only.
void setLogDescriptor(int fd);

}  // namespace zanto
