// A known file-creation mask for the length of a scope, the one before put
// back at its end, so that the modes a test expects do not hang on the
// mask it was started with.
#pragma once

#include <sys/stat.h>

namespace zanto::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace zanto::testing
