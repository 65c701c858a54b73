/*
 * Builds a small root directory from the files of the machine's C library package and runs
 * programs in it through the minimal-root script. The constructor goes through dpkg's listing,
 * copies each entry with copyEntry(), and adds a few files under /etc and a /tmp. path() maps a
 * path as seen inside the root to its place on the machine, and everything written goes through
 * it. unavailableReason() is the check to make first, since the constructor throws when the
 * listing failed.
 */
#include "support/minimal_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "support/file_setup.h"
#include "support/read_back.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

const fs::path script = fs::path(ZANTO_SOURCE_DIR) / "tests/support/minimal-root";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("minimal root: " + what); }

void makeDirectories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) fail("mkdir " + path.string() + ": " + error.message());
}

// The paths of the C library's package, as dpkg lists them, or why they cannot be had. Asked
// once: the listing does not change while the tests run.
const ProgramRun& libcListing() {
  static const ProgramRun listing = [] {
    // On x86-64 this asks for "libc6:amd64", which names one package even where several
    // architectures are installed.
    const std::string package = "libc6:" + std::string(MinimalRoot::debianArchitecture());
    return runProgram({"dpkg-query", "-L", package},
                      {.environment = {}, .deadline = std::chrono::seconds(30)});
  }();
  return listing;
}

}  // namespace

// Chosen when the tests are compiled. The hard-float ARM case comes before plain __arm__, since
// such a build defines both macros. Empty means an architecture not known here.
std::string_view MinimalRoot::debianArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__i386__)
  return "i386";
#else
  return "";
#endif
}

std::optional<std::string> MinimalRoot::unavailableReason() {
  if (::geteuid() != 0) return "needs root to chroot and to mount in a private mount namespace";
  if (debianArchitecture().empty()) return "no Debian architecture is known for this build";
  // Asked only after the checks above, so dpkg-query is not run without an architecture to name.
  const auto& listing = libcListing();
  if (listing.status != 0) {
    return "the C library's files cannot be listed (dpkg-query -L libc6:" +
           std::string(debianArchitecture()) + "): " + std::string(trimSpace(listing.err));
  }
  return std::nullopt;
}

MinimalRoot::MinimalRoot() {
  const auto& listing = libcListing();
  if (listing.status != 0) fail("dpkg-query: " + listing.err);
  setMode(root(), 0755);
  for (const auto line : splitLines(listing.out)) {
    const fs::path inside(line);
    // Skips the root itself, which dpkg lists as "/.", and lines that are no absolute path, such
    // as dpkg's notes on diversions.
    if (inside.is_absolute() && inside.has_relative_path() && inside != "/.") copyEntry(inside);
  }
  // What every machine has besides, and the agent reads or may write.
  writeFile("/etc/os-release", readText("/etc/os-release"));
  writeFile("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n");
  makeDirectories(path("/tmp"));
  // World-writable with the sticky bit, as /tmp usually is; set separately because the umask
  // limits the mode at creation.
  setMode(path("/tmp"), 01777);
}

// relative_path() drops the leading slash. Without that, joining "/etc/hosts" to the root would
// give the machine's own /etc/hosts.
fs::path MinimalRoot::path(const fs::path& inside) const { return root() / inside.relative_path(); }

// One path of the package. A symbolic link is copied as a link: where it stands for a directory
// (/lib to usr/lib on a merged /usr), the directory it names is made first, so that what the
// package puts under the link lands where it does on the machine.
void MinimalRoot::copyEntry(const fs::path& inside) const {
  std::error_code error;
  const auto status = fs::symlink_status(inside, error);
  if (error || !fs::exists(status)) return;  // listed, but diverted or removed on this machine
  const fs::path target = path(inside);
  // Looks at the entry itself without following it, so a link that is already there counts even if
  // it leads nowhere.
  if (fs::exists(fs::symlink_status(target, error))) return;
  if (fs::is_symlink(status)) {
    const fs::path pointee = fs::read_symlink(inside);
    // Follows the link, unlike `status`. For /lib to usr/lib the directory made is usr/lib beside
    // the link, inside the root; an absolute pointee is mapped through path() to stay inside as
    // well.
    if (fs::is_directory(inside)) {
      makeDirectories(pointee.is_absolute() ? path(pointee) : target.parent_path() / pointee);
    } else {
      makeDirectories(target.parent_path());
    }
    // The link keeps its text unchanged, so an absolute one leads to the right place only once the
    // root has been entered.
    fs::create_symlink(pointee, target, error);
    if (error) fail("symlink " + target.string() + ": " + error.message());
  } else if (fs::is_directory(status)) {
    makeDirectories(target);
  } else {
    copyIn(inside, inside);
  }
}

void MinimalRoot::copyIn(const fs::path& source, const fs::path& inside) const {
  const fs::path target = path(inside);
  makeDirectories(target.parent_path());
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) fail("copy " + source.string() + ": " + error.message());
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) fail("stat " + source.string());
  // Keeps the permission, set-ID and sticky bits and drops the file type: 0100755 becomes 0755.
  setMode(target, status.st_mode & 07777);
}

void MinimalRoot::writeFile(const fs::path& inside, std::string_view content, mode_t mode) const {
  const fs::path target = path(inside);
  makeDirectories(target.parent_path());
  // Qualified, because the member of the same name hides the free function.
  testing::writeFile(target, content, mode);
}

std::vector<std::string> MinimalRoot::sharedObjects() const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    const std::string name = entry.path().filename().string();
    // Matches "libc.so.6" as well as "libx.so", but not a loader whose name starts with "ld-".
    if (name.starts_with("lib") && name.find(".so") != std::string::npos) {
      // Given as seen from inside, so with the root's own path replaced by "/".
      found.push_back((fs::path("/") / entry.path().lexically_relative(root())).string());
    }
  }
  // The iterator's order is unspecified; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

// For one variable A=1 and the program /bin/x the line is: script, root, --env, A=1, --, /bin/x.
// The "--" divides the script's own arguments from the program's.
std::vector<std::string> MinimalRoot::command(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment) const {
  std::vector<std::string> line = {script.string(), root().string()};
  for (const auto& variable : environment) line.insert(line.end(), {"--env", variable});
  line.emplace_back("--");
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

ProgramRun MinimalRoot::run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            std::chrono::milliseconds deadline) const {
  // The variables travel as --env arguments in the command line, not in the options given to
  // runProgram().
  return runProgram(command(argv, environment), {.environment = {}, .deadline = deadline});
}

}  // namespace zanto::testing
