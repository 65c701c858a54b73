// Collects what the process-wide logger writes while it lives, through a
// pipe drained by a thread of its own; the log goes back to standard error
// when it is finished.
#pragma once

#include <string>
#include <thread>

namespace zanto::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began; the capture ends.
  std::string finish();

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

}  // namespace zanto::testing
