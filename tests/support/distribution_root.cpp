#include "support/distribution_root.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "base/text.h"
#include "exec/program_lookup.h"
#include "support/file_setup.h"
#include "support/private_mounts.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

const fs::path runScript = fs::path(ZANTO_SOURCE_DIR) / "tests/support/run-in-root";
const fs::path debianRootScript = fs::path(ZANTO_SOURCE_DIR) / "tests/support/debian-root";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("distribution root: " + what); }
[[noreturn]] void failCall(const std::string& what) {
  fail(what + ": " + std::generic_category().message(errno));
}

void makeDirectories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) fail("mkdir " + path.string() + ": " + error.message());
}

// Where debian-root keeps the suite's root, whether made yet or not.
fs::path cachedRoot(std::string_view suite) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts a thread
  const char* cache = std::getenv("ZANTO_CACHE_DIR");
  const fs::path base = cache != nullptr && *cache != '\0' ? cache : "/var/cache/zanto-agent";
  return base / "roots" / suite;
}

bool canMakeRoots() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts a thread
  const char* variable = std::getenv("PATH");
  // root's usual PATH holds /usr/sbin, where debootstrap lies; a test's may not.
  const std::string path = std::string(variable != nullptr ? variable : "") + ":/usr/sbin:/sbin";
  return findExecutable("debootstrap", path).ok();
}

// The initial user namespace has this fixed inode number (the kernel's PROC_USER_INIT_INO).
bool inInitialUserNamespace() {
  std::error_code error;
  return fs::read_symlink("/proc/self/ns/user", error).string() == "user:[4026531837]";
}

}  // namespace

std::optional<std::string> DistributionRoot::unavailableReason(std::string_view name) {
  if (::geteuid() != 0) return "needs root to chroot and to mount in a private mount namespace";
  if (name == empty || fs::is_directory(cachedRoot(name))) return std::nullopt;
  if (!canMakeRoots()) {
    return "the Debian " + std::string(name) + " root is not cached in " + cachedRoot(name).string() +
           " and there is no debootstrap to make it (apt-get install debootstrap)";
  }
  return std::nullopt;
}

std::optional<std::string> DistributionRoot::enterPrivateNetwork() {
  const auto failed = [](const std::string& call) {
    return call + ": " + std::generic_category().message(errno);
  };
  if (::unshare(CLONE_NEWNET) != 0) return failed("unshare(CLONE_NEWNET)");
  // A new namespace's loopback is down; up, it has 127.0.0.1/8 and ::1.
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return failed("socket");
  ifreq request{};
  std::copy_n("lo", 3, request.ifr_name);
  std::optional<std::string> error;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the interface's own call
  if (::ioctl(control, SIOCGIFFLAGS, &request) != 0) {
    error = failed("SIOCGIFFLAGS lo");
  } else {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): ifreq is a union by definition
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the interface's own call
    if (::ioctl(control, SIOCSIFFLAGS, &request) != 0) error = failed("SIOCSIFFLAGS lo");
  }
  ::close(control);
  return error;
}

DistributionRoot::DistributionRoot(std::string_view name) : name_(name) {
  // Outside a namespace of its own the mounts would stay on the machine.
  if (!inPrivateMountNamespace()) fail("not in a private mount namespace");
  // Writes land here. overlayfs takes no upper layer on overlayfs, which the temporary directory
  // may be on (a container's root): a tmpfs always does.
  if (::mount("zanto-root", dir_.path().c_str(), "tmpfs", 0, "mode=0755") != 0) failCall("tmpfs");
  root_ = dir_.path() / "root";
  if (::mkdir(root_.c_str(), 0755) != 0) failCall("mkdir " + root_.string());
  if (name_ == empty) {
    // Mount points for run-in-root, and the files every machine has.
    makeDirectories(path("/proc"));
    makeDirectories(path("/tmp"));
    setMode(path("/tmp"), 01777);
    writeFile("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n");
    writeFile("/etc/resolv.conf", "");
    return;
  }

  // Making a suite's root the first time takes a minute or two; other tests wait on its lock.
  const auto made = runProgram({debianRootScript.string(), name_},
                               {.environment = std::nullopt, .deadline = std::chrono::minutes(20)});
  if (made.status != 0) fail("cannot have the Debian " + name_ + " root: " + made.err);
  cached_ = fs::path(trimSpace(made.out));
  const fs::path& lower = cached_;
  const fs::path upper = dir_.path() / "upper";
  const fs::path work = dir_.path() / "work";
  struct stat real {};
  if (::stat(lower.c_str(), &real) != 0) failCall("stat " + lower.string());
  // The upper layer's root gives the merged root its mode.
  if (::mkdir(upper.c_str(), real.st_mode & 07777) != 0) failCall("mkdir " + upper.string());
  if (::mkdir(work.c_str(), 0700) != 0) failCall("mkdir " + work.string());
  // In a user namespace of its own (the emulated suites') the overlay may not write its trusted.*
  // attributes and fails every remove of a file from below with EIO; user.* ones serve as well.
  const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                              ",workdir=" + work.string() + (inInitialUserNamespace() ? "" : ",userxattr");
  if (::mount("zanto-root", root_.c_str(), "overlay", 0, options.c_str()) != 0)
    failCall("overlay of " + lower.string());
}

DistributionRoot::~DistributionRoot() {
  // The namespace ends with the test's second run anyway; unmounting first lets TempDir remove
  // its directory as it does everywhere else.
  if (name_ != empty) (void)::umount2(root_.c_str(), MNT_DETACH);
  (void)::umount2(dir_.path().c_str(), MNT_DETACH);
}

fs::path DistributionRoot::path(const fs::path& inside) const { return root_ / inside.relative_path(); }

void DistributionRoot::copyIn(const fs::path& source, const fs::path& inside) const {
  const fs::path target = path(inside);
  makeDirectories(target.parent_path());
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) fail("copy " + source.string() + ": " + error.message());
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) failCall("stat " + source.string());
  setMode(target, status.st_mode & 07777);
}

void DistributionRoot::writeFile(const fs::path& inside, std::string_view content, mode_t mode) const {
  const fs::path target = path(inside);
  makeDirectories(target.parent_path());
  // A link would lead the write out of the root (debootstrap leaves the machine's resolv.conf
  // there, some distributions make it a link to /run).
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(target, error))) remove(inside);
  testing::writeFile(target, content, mode);
}

void DistributionRoot::remove(const fs::path& inside) const {
  std::error_code error;
  fs::remove_all(path(inside), error);
  if (error) fail("remove " + inside.string() + ": " + error.message());
}

std::vector<std::string> DistributionRoot::sharedObjects() const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    if ((name.starts_with("lib") || name.starts_with("ld-")) && name.find(".so") != std::string::npos) {
      found.push_back((fs::path("/") / entry.path().lexically_relative(root_)).string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> DistributionRoot::command(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment) const {
  std::vector<std::string> line = {runScript.string(), root_.string()};
  for (const auto& variable : environment) line.insert(line.end(), {"--env", variable});
  line.emplace_back("--");
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

ProgramRun DistributionRoot::run(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment,
                                 std::chrono::milliseconds deadline) const {
  return runProgram(command(argv, environment), {.environment = {}, .deadline = deadline});
}

}  // namespace zanto::testing
