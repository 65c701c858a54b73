#include "agent/installation.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "agent/command_ledger.h"
#include "agent/config.h"
#include "base/files.h"
#include "exec/systemctl.h"

namespace zanto {
namespace {

// The kernel's name for the running program's own file.
constexpr const char* ownFile = "/proc/self/exe";
// The copy is made in memory. The agent is a few MiB (tens with sanitizers);
// the bound only keeps a bizarre own file from taking all memory.
constexpr std::size_t maxProgramBytes = std::size_t{512} << 20;

Result<std::string> ownPath() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink(ownFile, path.data(), path.size());
  if (length < 0) return systemError("readlink", ownFile, errno);
  if (static_cast<std::size_t>(length) == path.size()) return systemError("readlink", ownFile, ENAMETOOLONG);
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// Copies the running program to binaryPath, unless that is what runs. The
// bytes are read through the kernel's link rather than the path it names,
// so they are those of the running program even if its file has been moved.
Status copyProgram() {
  const Result<std::string> own = ownPath();
  if (!own) return own.error();
  if (own.value() == binaryPath) return {};
  const Result<std::string> program = readWholeFile(ownFile, maxProgramBytes);
  if (!program) return program.error();
  return replaceFile(binaryPath, program.value(), ReplaceMode{0755, ExistingFile::keepModeAndOwner});
}

Status installService() {
  if (Status copied = copyProgram(); !copied) return copied;
  if (Status written = replaceFile(unitPath, serviceUnit, ReplaceMode{0644, ExistingFile::keepModeAndOwner});
      !written) {
    return written;
  }
  (void)systemctl::daemonReload();
  if (const Outcome enabled = systemctl::enableNow(); enabled.exitCode != 0) {
    return Error{std::string(systemctlFailure) + enabled.output};
  }
  return {};
}

}  // namespace

Status requireRoot() {
  if (::geteuid() != 0) return Error{"serve eseguire come root (sudo)", ErrorKind::permission};
  return {};
}

EnrollReport install(std::string_view server, std::string_view token) {
  if (Status root = requireRoot(); !root) return {std::move(root), std::nullopt};
  EnrollReport report = enroll(server, token);
  if (report.status) report.status = installService();
  return report;
}

void uninstallService() {
  (void)systemctl::disableNow();
  (void)::unlink(std::string(unitPath).c_str());
  (void)systemctl::daemonReload();
  (void)::unlink(std::string(binaryPath).c_str());
  std::error_code ignored;
  std::filesystem::remove_all(configDirectory, ignored);
  std::filesystem::remove_all(stateDirectory, ignored);
}

}  // namespace zanto
