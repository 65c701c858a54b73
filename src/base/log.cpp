#include "base/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/escape.h"
#include "base/write_all.h"

// A 32-bit time_t ends on 2038-01-19, well within the life of the small
// boards the agent runs on: the build asks for the 64-bit one everywhere.
static_assert(sizeof(std::time_t) == 8, "build with _TIME_BITS=64");

namespace zanto {
namespace {

// Bytes of the escaped message a line keeps: a server's error body or a
// command's text can be megabytes, written again at every retry.
constexpr std::size_t keptBytes = 2048;

// Bytes of lines held for a reader that cannot keep up, beside what its pipe
// or socket holds itself: five hundred lines at the longest (a thousand
// failed deliveries at once log about that much), thousands of the usual
// ones, and a bound (1 MiB) on the memory a stuck reader costs.
constexpr std::size_t heldLimit = std::size_t{1} << 20;

// How long the exit waits for the reader to take the lines still held.
constexpr std::chrono::seconds exitWait{2};

enum class Writer { notStarted, running, unavailable };

struct LogState {
  std::mutex mutex;
  std::condition_variable linesToWrite;  // for the writer
  std::condition_variable linesWritten;  // for whoever waits for the writer
  int fd = STDERR_FILENO;
  Writer writer = Writer::notStarted;
  std::string pending;          // lines not yet taken by the writer, in order
  std::size_t inFlight = 0;     // bytes of the batch being written
  std::uint64_t lostLines = 0;  // dropped since the last "righe di log perse"

  [[nodiscard]] std::size_t held() const { return pending.size() + inFlight; }
  [[nodiscard]] bool idle() const { return pending.empty() && inFlight == 0 && lostLines == 0; }
};

// Never destroyed: the writer thread and a late logLine during the exit
// must never find it gone.
LogState& logState() {
  static LogState& state = *new LogState;
  return state;
}

// Once the reader has taken half of the buffer, the count of the lost lines
// goes where they would have been, before any line logged after them. Under
// the lock.
void noteLostLines(LogState& s) {
  if (s.lostLines == 0 || s.held() > heldLimit / 2) return;
  s.pending +=
      logLineAt(std::chrono::system_clock::now(), std::to_string(s.lostLines) + " righe di log perse");
  s.lostLines = 0;
}

// The writer thread: takes everything pending in one batch and writes it
// without the lock, so that logLine never waits for the reader.
void writeLines(LogState& s) {
  std::string batch;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.linesToWrite.wait(lock, [&] { return !s.pending.empty(); });
    batch.swap(s.pending);
    s.inFlight = batch.size();
    const int fd = s.fd;
    lock.unlock();
    // A failing log has nowhere to report to: the batch is dropped, and a
    // reader that has gone (EPIPE, with SIGPIPE ignored) is not waited for.
    (void)writeAll(fd, batch);
    batch.clear();
    // What a burst grew is given back; the usual lines fit in much less.
    if (batch.capacity() > heldLimit / 4) batch.shrink_to_fit();
    lock.lock();
    s.inFlight = 0;
    noteLostLines(s);
    s.linesWritten.notify_all();
  }
}

void flushAtExit() { (void)flushLog(exitWait); }

// A child of fork() has only the thread that forked: the writer is not
// there, and what the parent still holds is the parent's to write. The
// child writes its own lines, since a child of a threaded process had best
// start no thread. The lock is held across the fork, so the child's copy of
// the state is whole.
void lockForFork() { logState().mutex.lock(); }
void unlockAfterFork() { logState().mutex.unlock(); }
void resetInChild() {
  LogState& s = logState();
  // The parent's writer may have been waiting on these: the child's copies
  // start afresh rather than wait for a thread that is not there.
  new (&s.linesToWrite) std::condition_variable;
  new (&s.linesWritten) std::condition_variable;
  s.writer = Writer::unavailable;
  s.pending.clear();
  s.inFlight = 0;
  s.lostLines = 0;
  s.mutex.unlock();
}

// Under the lock, at the first line.
void startWriter(LogState& s) {
  try {
    std::thread([&s] { writeLines(s); }).detach();
    s.writer = Writer::running;
  } catch (const std::system_error&) {
    s.writer = Writer::unavailable;
    return;
  }
  static const bool registered = [] {
    (void)std::atexit(flushAtExit);
    (void)::pthread_atfork(lockForFork, unlockAfterFork, resetInChild);
    return true;
  }();
  (void)registered;
}

// The message as the line shows it: escaped, and cut after keptBytes with
// the marker. Only what is kept is escaped, so a huge message costs no more
// than a short one.
std::string loggedForm(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), keptBytes) + 32);
  const std::size_t used = appendEscaped(out, message, Escaping::line, keptBytes);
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
  // Stamped and escaped before the lock: the time is the event's, and the
  // lock is held only to queue the line.
  const std::string line = logLineAt(std::chrono::system_clock::now(), message);
  LogState& s = logState();
  const std::lock_guard lock(s.mutex);
  if (s.writer == Writer::notStarted) startWriter(s);
  if (s.writer == Writer::unavailable) {
    (void)writeAll(s.fd, line);
    return;
  }
  const bool wasEmpty = s.pending.empty();
  noteLostLines(s);
  // While lines are being lost none is queued, so that the count stands
  // where they were and no later line comes before it.
  if (s.lostLines > 0 || s.held() + line.size() > heldLimit) {
    ++s.lostLines;
  } else {
    s.pending += line;
  }
  // The writer waits only when nothing is pending.
  if (wasEmpty && !s.pending.empty()) s.linesToWrite.notify_one();
}

bool flushLog(std::chrono::milliseconds limit) {
  LogState& s = logState();
  std::unique_lock lock(s.mutex);
  return s.linesWritten.wait_for(lock, limit, [&] { return s.idle(); });
}

void setLogDescriptor(int fd) {
  LogState& s = logState();
  std::unique_lock lock(s.mutex);
  s.linesWritten.wait(lock, [&] { return s.idle(); });
  s.fd = fd;
}

}  // namespace zanto
