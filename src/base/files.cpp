#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/exclusive_file.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

// The build gives every target 64-bit file offsets and inode numbers; on a
// 32-bit machine without them, stat fails with EOVERFLOW on a high inode
// number and the file seems not to be there.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace zanto {
namespace {

// Names tried before a crowded directory is given up.
constexpr int temporaryAttempts = 100;

}  // namespace

Status replaceFile(const std::filesystem::path& path, std::string_view content, ReplaceMode mode) {
  const std::string shown = path.string();
  struct stat existing {};
  const bool exists = ::lstat(shown.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  // Beside the target, so that the rename stays within one file system.
  const std::filesystem::path directory = path.parent_path();
  const std::string leaf = "." + path.filename().string() + ".tmp";
  ExclusiveFile temporary;
  if (const Status created = temporary.create(
          [&](std::uint32_t number) { return (directory / (leaf + std::to_string(number))).string(); },
          mode.mode & 07777, temporaryAttempts);
      !created) {
    // Named after the target: the temporary's name means nothing to the reader.
    return systemError("open", shown, created.error().errorNumber);
  }
  const int fd = temporary.fd();
  if (Status written = writeAll(fd, content, shown); !written) return written.error();

  if (mode.existing == ExistingFile::forceModeAndRoot) {
    if (::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) return systemError("chown", shown, errno);
    if (::fchmod(fd, mode.mode & 07777) != 0) return systemError("chmod", shown, errno);
  } else if (exists) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) return systemError("stat", shown, errno);
    // The owner first: a change of owner clears the set-user-ID bits.
    if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
        ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      return systemError("chown", shown, errno);
    }
    if (::fchmod(fd, existing.st_mode & 07777) != 0) return systemError("chmod", shown, errno);
  }
  return temporary.commit(path);
}

Error fileTooLarge(std::string_view operation, const std::filesystem::path& path, std::size_t maxBytes) {
  return Error{std::string(operation) + " " + path.string() + ": file più grande di " +
                   std::to_string(maxBytes) + " byte",
               ErrorKind::tooLarge};
}

Result<std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const std::string shown = path.string();
  const auto refuse = [&](const struct stat& info) -> std::optional<Error> {
    if (S_ISDIR(info.st_mode)) return systemError("read", shown, EISDIR);
    if (!S_ISREG(info.st_mode))
      return Error{"read " + shown + ": non è un file regolare", ErrorKind::invalidInput};
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return fileTooLarge("read", path, maxBytes);
    return std::nullopt;
  };
  // Looked at before opening: opening some devices does something by itself
  // (a watchdog starts counting, a tape rewinds). A missing file is left to
  // open(2), whose error is the one to report.
  struct stat info {};
  if (::stat(shown.c_str(), &info) == 0) {
    if (auto refused = refuse(info)) return *refused;
  }
  // O_NONBLOCK: a FIFO put there since the stat cannot hold the open (it
  // changes nothing for a regular file); fstat then says what was opened.
  UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return systemError("open", shown, errno);
  if (::fstat(fd.get(), &info) != 0) return systemError("stat", shown, errno);
  if (auto refused = refuse(info)) return *refused;

  // The size is only a hint: files under /proc say 0, and a file may grow
  // while it is read, so the bound holds on what is actually read.
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    // One byte beyond the bound is enough to know the file is too long.
    const std::size_t left = maxBytes - content.size();
    const std::size_t room = left < sizeof buffer ? left + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", shown, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > maxBytes) return fileTooLarge("read", path, maxBytes);
  }
  return content;
}

Status makeDirectories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    const std::string shown = prefix.string();
    struct stat info {};
    if (::stat(shown.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return systemError("mkdir", shown, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return systemError("mkdir", shown, errno);
    if (::mkdir(shown.c_str(), mode) != 0) {
      const int error = errno;
      // Made by someone else meanwhile: as good as made here.
      if (error == EEXIST && ::stat(shown.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      return systemError("mkdir", shown, error);
    }
  }
  return {};
}

}  // namespace zanto
