// An exclusive lock on a whole file that lasts as long as the process keeps
// it: a POSIX record lock (fcntl F_SETLK) held on one descriptor, so the
// kernel lets go of it when the process ends however it ends, SIGKILL
// included, and the programs the process starts never hold it (record locks
// belong to the process, and no child inherits them). While another process
// holds it, the attempt says which one.
//
// A record lock goes when its process closes any descriptor of the same
// file, not only the one it was taken on: open a locked file nowhere else
// in the process. A child's close is the child's and drops nothing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zanto {

class FileLock {
 public:
  // Opens the file at `path` (created with permission bits `mode`, before
  // the file-creation mask; a symbolic link there is refused, ELOOP) and
  // takes its lock without waiting. The result either holds the lock or
  // names the process that does. The error is the system's, as
  // "open PATH: text" or "fcntl PATH: text".
  static Result<FileLock> take(const std::filesystem::path& path, mode_t mode);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;  // closing the descriptor lets go of the lock

  [[nodiscard]] bool held() const { return static_cast<bool>(fd_); }

  // When not held: the process that holds the lock, as the kernel names it
  // in this process's PID namespace; 0 when it cannot name it (a holder in
  // a namespace this one does not see, or one that came and went each time
  // it was asked).
  [[nodiscard]] pid_t holder() const { return holder_; }

 private:
  FileLock(UniqueFd fd, pid_t holder) : fd_(std::move(fd)), holder_(holder) {}

  UniqueFd fd_;
  pid_t holder_ = 0;
};

}  // namespace zanto
