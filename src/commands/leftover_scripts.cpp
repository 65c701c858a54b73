#include "commands/leftover_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <string_view>

#include "commands/script_file.h"

namespace zanto {
namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// The directory `path` (relative to the directory `at`), for listing; null with `error` set.
Directory openDirectory(int at, const char* path, int& error) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    error = errno;
    ::close(fd);
  }
  return Directory(directory);
}

// The next entry, or null at the end; `error` is 0 at a true end. readdir is
// safe on a stream that no other thread reads, as each of these is.
dirent* nextEntry(DIR* directory, int& error) {
  errno = 0;
  dirent* entry = ::readdir(directory);  // NOLINT(concurrency-mt-unsafe)
  error = entry == nullptr ? errno : 0;
  return entry;
}

// What the symbolic link `path` (relative to `at`) holds; empty when it cannot be read whole.
std::string linkTarget(int at, const char* path) {
  char buffer[PATH_MAX + 1];
  const ssize_t length = ::readlinkat(at, path, buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof buffer) return {};
  return {buffer, static_cast<std::size_t>(length)};
}

bool madeByTheRunner(const struct stat& info) {
  const mode_t bits = info.st_mode & 07777;
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && (info.st_uid == 0 || info.st_uid == ::geteuid()) &&
         (bits == temporaryFileMode || bits == scriptFileMode);
}

// Takes out of `paths` every path that a process holds open. The links are
// read, never followed: following one would ask the file system of whatever
// a process has open, a dead network mount included. False when the
// descriptors of some process could not be listed.
bool dropHeld(std::set<std::string>& paths) {
  int error = 0;
  const Directory processes = openDirectory(AT_FDCWD, "/proc", error);
  if (!processes) return false;
  while (const dirent* process = nextEntry(processes.get(), error)) {
    if (process->d_name[0] < '1' || process->d_name[0] > '9') continue;
    const std::string fdPath = std::string(process->d_name) + "/fd";
    const Directory descriptors = openDirectory(::dirfd(processes.get()), fdPath.c_str(), error);
    if (!descriptors) {
      if (error == ENOENT || error == ESRCH) continue;  // ended meanwhile
      return false;
    }
    while (const dirent* descriptor = nextEntry(descriptors.get(), error)) {
      if (descriptor->d_name[0] != '.')
        paths.erase(linkTarget(::dirfd(descriptors.get()), descriptor->d_name));
    }
    if (error != 0 && error != ENOENT && error != ESRCH) return false;
    if (paths.empty()) return true;
  }
  return error == 0;
}

struct Leftover {
  std::string name;
  dev_t device;
  ino_t inode;
};

}  // namespace

std::vector<std::string> removeLeftoverScripts(const std::filesystem::path& directory) {
  int error = 0;
  const Directory listing = openDirectory(AT_FDCWD, directory.c_str(), error);
  if (!listing) return {};
  const int at = ::dirfd(listing.get());
  std::vector<Leftover> found;
  while (const dirent* entry = nextEntry(listing.get(), error)) {
    if (!isScriptFileName(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && madeByTheRunner(info)) {
      found.push_back({entry->d_name, info.st_dev, info.st_ino});
    }
  }
  if (found.empty()) return {};  // the usual start: /proc is not looked at

  // The directory as the descriptor links name the files in it: its path with every link resolved.
  const std::string shown = linkTarget(AT_FDCWD, ("/proc/self/fd/" + std::to_string(at)).c_str());
  if (shown.empty()) return {};
  const auto shownPath = [&](const Leftover& leftover) {
    return (shown == "/" ? shown : shown + "/") + leftover.name;
  };
  std::set<std::string> unheld;
  for (const Leftover& leftover : found) unheld.insert(shownPath(leftover));
  if (!dropHeld(unheld)) return {};

  std::vector<std::string> removed;
  for (const Leftover& leftover : found) {
    if (!unheld.contains(shownPath(leftover))) continue;
    // Only the very file looked at: the name may have been given to another since.
    struct stat info {};
    if (::fstatat(at, leftover.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_dev != leftover.device || info.st_ino != leftover.inode || !madeByTheRunner(info)) {
      continue;
    }
    if (::unlinkat(at, leftover.name.c_str(), 0) == 0)
      removed.push_back((directory / leftover.name).string());
  }
  return removed;
}

}  // namespace zanto
