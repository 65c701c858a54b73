// The server's stop request, raised once by the signal watcher. Handlers
// that delay a reply wait on it, so a stop never waits out a long delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zanto::devserver {

class ShutdownFlag {
 public:
  void raise();
  bool raised() const;
  // Sleeps for `duration` or until the flag is raised; false when raised.
  bool sleepFor(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool raised_ = false;
};

}  // namespace zanto::devserver
