#include "base/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace zanto {
namespace {

// What a stop waits for the log's reader: systemd's own patience (90 s by
// default) is far longer, and a reader that has stopped taking lines must
// not hold the process past its stop.
constexpr std::chrono::seconds logWait{2};

[[noreturn]] void endBy(int signal) {
  (void)flushLog(logWait);
  (void)::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Unblocked in this thread alone, every other one still blocking it: the
  // raised signal is this thread's, and its default action ends the process.
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  // Not reached: the default action of both signals is to end the process.
  ::_exit(128 + signal);
}

[[noreturn]] void waitForStop(sigset_t awaited) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&awaited, &signal) == 0) endBy(signal);
  }
}

bool ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void endAtStopSignals() {
  sigset_t awaited;
  sigemptyset(&awaited);
  for (const int signal : {SIGTERM, SIGINT}) {
    if (!ignored(signal)) sigaddset(&awaited, signal);
  }
  if (sigisemptyset(&awaited) != 0) return;
  (void)::pthread_sigmask(SIG_BLOCK, &awaited, nullptr);
  try {
    std::thread([awaited] { waitForStop(awaited); }).detach();
  } catch (const std::system_error&) {
    (void)::pthread_sigmask(SIG_UNBLOCK, &awaited, nullptr);
  }
}

}  // namespace zanto
