#include "base/exclusive_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

namespace zanto {

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      remove_(std::exchange(other.remove_, false)) {}

ExclusiveFile::~ExclusiveFile() {
  fd_.reset();
  if (remove_) ::unlink(path_.c_str());
}

Status ExclusiveFile::create(const std::function<std::string(std::uint32_t)>& pathFor, mode_t mode,
                             int attempts) {
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    path_ = pathFor(random());
    // O_EXCL: a name that is taken fails, a symbolic link under it included,
    // so nobody else's file is ever written or removed.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd_) {
      remove_ = true;
      return {};
    }
    error = errno;
    if (error != EEXIST) break;
  }
  return systemError("open", path_, error);
}

Status ExclusiveFile::commit(const std::filesystem::path& target) {
  const std::string shown = target.string();
  if (::fsync(fd_.get()) != 0) return systemError("fsync", shown, errno);
  if (fd_.close() != 0) return systemError("close", shown, errno);
  if (::rename(path_.c_str(), shown.c_str()) != 0) return systemError("rename", shown, errno);
  remove_ = false;

  // The rename itself is durable only once the directory is flushed.
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return systemError("open", directory.string(), errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return systemError("fsync", directory.string(), errno);
  return {};
}

}  // namespace zanto
