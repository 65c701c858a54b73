#include "exec/program_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exec/environment.h"

namespace zanto {
namespace {

// 0 when `path` is a regular file that the agent may execute, else the
// errno that explains why not.
int executableFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The call that failed, as the error texts name it: `exec: "NAME"`.
std::string execCall(std::string_view program) {
  std::string text = "exec: \"";
  text.append(program).append("\"");
  return text;
}

}  // namespace

Error startError(std::string_view program, int errorNumber) {
  return systemError(execCall(program), errorNumber);
}

Result<std::string> findExecutable(std::string_view program, std::optional<std::string_view> searchPath) {
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (const int problem = executableFile(path); problem != 0) return startError(program, problem);
    return path;
  }
  std::string_view rest = searchPath.value_or("");
  while (searchPath.has_value()) {
    const auto colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    if (!directory.empty() && directory.front() == '/') {
      std::string candidate(directory);
      candidate.append("/").append(program);
      if (executableFile(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error{execCall(program) + ": executable file not found in $PATH", ErrorKind::notFound};
}

Result<std::string> lookPath(std::string_view program) {
  const auto environment = childEnvironment();
  return findExecutable(program, environment->find("PATH"));
}

bool onPath(std::string_view program) { return lookPath(program).ok(); }

}  // namespace zanto
