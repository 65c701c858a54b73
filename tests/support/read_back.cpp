#include "support/read_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zanto::testing {

// Read in large blocks: the tests compare whole programs (tens of MB under the sanitizers), and a
// character at a time through a stream took most of their CPU.
std::string readText(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  std::size_t size = 0;
  for (;;) {
    if (text.size() - size < 65536) text.resize(text.size() + std::max<std::size_t>(text.size(), 65536));
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // As for a /proc file of a process that ended in between (ESRCH): nothing to read back.
      size = 0;
      break;
    }
  }
  ::close(fd);
  text.resize(size);
  return text;
}

std::vector<std::string> entryNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace zanto::testing
