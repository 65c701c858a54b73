/*
 * Points the logger at a pipe and gathers what arrives on a reader thread, until finish() restores
 * standard error.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include "base/log.h"

namespace zanto::testing {

LogCapture::LogCapture() {
  if (::pipe(fds_) != 0) return;
  reader_ = std::thread([this] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text_.append(buffer, n);
  });
  setLogDescriptor(fds_[1]);
}

LogCapture::~LogCapture() {
  if (reader_.joinable()) finish();
}

std::string LogCapture::finish() {
  if (!reader_.joinable()) return text_;
  setLogDescriptor(STDERR_FILENO);
  ::close(fds_[1]);
  // The reader ends once read() returns 0, which needs the write end closed first.
  reader_.join();
  ::close(fds_[0]);
  return text_;
}

}  // namespace zanto::testing
