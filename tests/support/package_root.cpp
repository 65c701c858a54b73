#include "support/package_root.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/file_setup.h"
#include "support/private_mounts.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("package root: " + what + ": " + std::generic_category().message(errno));
}

void makeDirectory(const fs::path& path, const struct stat& like) {
  if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir " + path.string());
  // The upper layer's root gives the merged place its mode and owner.
  setMode(path, like.st_mode & 07777);
  if (::chown(path.c_str(), like.st_uid, like.st_gid) != 0) fail("chown " + path.string());
}

// The initial user namespace has this fixed inode number (the kernel's
// PROC_USER_INIT_INO).
bool inInitialUserNamespace() {
  std::error_code error;
  return fs::read_symlink("/proc/self/ns/user", error).string() == "user:[4026531837]";
}

}  // namespace

PackageRoot::PackageRoot() {
  // Outside a namespace of its own the overlays would cover the machine's
  // places for every process on it.
  if (!inPrivateMountNamespace()) throw std::runtime_error("package root: not in a private mount namespace");
  // overlayfs takes no upper layer on overlayfs, which the temporary
  // directory may be on (a container's root): a tmpfs always does. Others
  // may pass through it to the scratch directory, since apt reads a
  // repository there as its own user, _apt; the layers stay root's alone.
  if (::mount("zanto-packages", dir_.path().c_str(), "tmpfs", 0, "mode=0711") != 0) fail("tmpfs");
  if (::mkdir(scratch().c_str(), 0755) != 0) fail("mkdir " + scratch().string());
  for (const std::string_view name : places) {
    const fs::path place(name);
    struct stat real {};
    if (::stat(place.c_str(), &real) != 0) fail("stat " + place.string());
    const fs::path layer = dir_.path() / place.filename();
    if (::mkdir(layer.c_str(), 0700) != 0) fail("mkdir " + layer.string());
    makeDirectory(layer / "upper", real);
    if (::mkdir((layer / "work").c_str(), 0700) != 0) fail("mkdir " + (layer / "work").string());
    // In a user namespace of its own (the emulated run's) the overlay may
    // not write its trusted.* attributes, and fails every remove of a file
    // from below with EIO; user.* attributes serve as well there.
    const std::string options = "lowerdir=" + place.string() + ",upperdir=" + (layer / "upper").string() +
                                ",workdir=" + (layer / "work").string() +
                                (inInitialUserNamespace() ? "" : ",userxattr");
    if (::mount("zanto-packages", place.c_str(), "overlay", 0, options.c_str()) != 0)
      fail("overlay on " + place.string());
  }
}

PackageRoot::~PackageRoot() {
  // The namespace ends with the test's second run anyway; unmounting first
  // lets TempDir remove its directory as it does everywhere else.
  for (const std::string_view name : places | std::views::reverse)
    (void)::umount2(std::string(name).c_str(), MNT_DETACH);
  (void)::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace zanto::testing
