// A new file of the agent's own, created exclusively (a name that is taken,
// a planted link among them, is never opened) under a name its creator makes
// from a random number, and removed again when its owner goes away, whatever
// way out the owner takes, unless it was committed: flushed to disk and
// renamed over its target, so that a reader of the target sees the old
// content or the new, never a part.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zanto {

class ExclusiveFile {
 public:
  ExclusiveFile() = default;  // no file yet
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&&) = delete;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;
  ~ExclusiveFile();  // closes, and removes the file unless committed; a failure to remove it is ignored

  // Creates the file, empty and open for writing, with permission bits
  // `mode` (before the file-creation mask), at the path `pathFor` makes of a
  // random number; while the name is taken another number is drawn, up to
  // `attempts` names in all. The error is the last open's, on the last name
  // tried (EEXIST when every name was taken). Once.
  [[nodiscard]] Status create(const std::function<std::string(std::uint32_t)>& pathFor, mode_t mode,
                              int attempts);

  // The file's path; after a create that failed, the last name it tried.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The descriptor for writing, until close or commit.
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Closes the descriptor for writing and gives close(2)'s result; the file
  // stays until its owner goes.
  int close() { return fd_.close(); }

  // Flushes the file to disk, closes it, renames it over `target` and
  // flushes the directory, so that the rename itself lasts. The errors are
  // the system's, on `target` or, for the last step, on its directory. Once
  // renamed, the file is the target and is no longer removed, even when the
  // directory's flush fails.
  Status commit(const std::filesystem::path& target);

 private:
  std::string path_;
  UniqueFd fd_;
  bool remove_ = false;  // from its creation until its commit
};

}  // namespace zanto
