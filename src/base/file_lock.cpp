#include "base/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

namespace zanto {
namespace {

// A holder that lets go between the refusal and the question leaves nobody
// to name, and the lock is tried again; one that keeps coming and going is
// named as unknown after this many rounds rather than chased for ever.
constexpr int rounds = 8;

struct flock wholeFile() {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however far the file grows
  return range;
}

}  // namespace

Result<FileLock> FileLock::take(const std::filesystem::path& path, mode_t mode) {
  const std::string shown = path.string();
  UniqueFd fd(::open(shown.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return systemError("open", shown, errno);
  for (int round = 0; round < rounds; ++round) {
    struct flock wanted = wholeFile();
    if (::fcntl(fd.get(), F_SETLK, &wanted) == 0) return FileLock(std::move(fd), 0);
    if (errno != EACCES && errno != EAGAIN) return systemError("fcntl", shown, errno);
    struct flock asked = wholeFile();
    if (::fcntl(fd.get(), F_GETLK, &asked) != 0) return systemError("fcntl", shown, errno);
    if (asked.l_type != F_UNLCK) return FileLock(UniqueFd(), asked.l_pid);
  }
  return FileLock(UniqueFd(), 0);
}

}  // namespace zanto
