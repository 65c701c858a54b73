#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zanto {

Status writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      return path.empty() ? systemError("write", error) : systemError("write", path, error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zanto
