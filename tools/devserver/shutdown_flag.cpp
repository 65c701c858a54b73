/*
 * Raising the mutex-guarded flag wakes all current sleepers early.
 */
#include "shutdown_flag.h"

namespace zanto::devserver {

void ShutdownFlag::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

bool ShutdownFlag::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool ShutdownFlag::sleepFor(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wakeups and skips the wait if the flag is already raised.
  return !changed_.wait_for(lock, duration, [this] { return raised_; });
}

}  // namespace zanto::devserver
