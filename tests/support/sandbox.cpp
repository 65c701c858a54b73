/*
 * Keeps a directory tree below a temporary root, with an upper and a work directory for each
 * covered place, and builds the command line that hands this tree to the sandbox script. Paths are
 * given as the program inside sees them; split() finds their place and upper() maps them into the
 * tree. Seeding writes there at once, while binds are only collected until run() passes them on.
 * Errors in preparing the tree are thrown.
 */
#include "support/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "support/file_setup.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

const fs::path script = fs::path(ZANTO_SOURCE_DIR) / "tests/support/sandbox";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("sandbox: " + what); }

// The place that holds `inside` and the rest of the path below it.
std::pair<fs::path, fs::path> split(const fs::path& inside) {
  // Works on the text alone, so the path need not exist and links are not followed:
  // "/etc/../var/lib/x" counts as "/var/lib/x".
  const fs::path normal = inside.lexically_normal();
  for (const auto place : Sandbox::places) {
    // Compares whole components: "/etc/zanto" gives "zanto", but "/etcetera" gives "../etcetera"
    // and is refused. The place itself gives ".", returned as an empty rest.
    const auto rest = normal.lexically_relative(place);
    if (!rest.empty() && *rest.begin() != "..") return {fs::path(place), rest == "." ? fs::path() : rest};
  }
  fail(inside.string() + " is not under a covered place");
}

}  // namespace

bool Sandbox::usable() { return ::geteuid() == 0; }

Sandbox::Sandbox(bool copyPlaces) : copyPlaces_(copyPlaces) {
  // The upper directory's root gives the merged place its mode and owner: make it the real one's.
  for (const auto place : places) {
    // relative_path() drops the leading "/"; joining an absolute path would replace root() instead
    // of extending it.
    const auto top = root() / "upper" / fs::path(place).relative_path();
    fs::create_directories(top);
    fs::create_directories(root() / "work" / fs::path(place).relative_path());
    struct stat real {};
    if (::stat(std::string(place).c_str(), &real) == 0) {
      setMode(top, real.st_mode & 07777);
      if (::chown(top.c_str(), real.st_uid, real.st_gid) != 0) fail("chown " + top.string());
    }
  }
}

Sandbox::~Sandbox() = default;

fs::path Sandbox::upper(const fs::path& inside) const {
  const auto [place, rest] = split(inside);
  return root() / "upper" / place.relative_path() / rest;
}

// Walks the real path and its copy in step, stopping before the last component. Directories
// already in the tree are left alone, so a mode seeded earlier stays.
void Sandbox::makeParents(const fs::path& inside) const {
  const auto [place, rest] = split(inside);
  fs::path real = place;
  fs::path mine = upper(place);
  for (const auto& part : rest.parent_path()) {
    real /= part;
    mine /= part;
    if (fs::exists(mine)) continue;
    fs::create_directory(mine);
    struct stat status {};
    setMode(mine, ::stat(real.c_str(), &status) == 0 ? status.st_mode & 07777 : 0755);
  }
}

void Sandbox::seedDirectory(const fs::path& inside, mode_t mode) {
  makeParents(inside);
  const auto path = upper(inside);
  fs::create_directories(path);
  // Set even when the directory was there before, so seeding it again changes its mode.
  setMode(path, mode);
}

void Sandbox::seedFile(const fs::path& inside, std::string_view content, mode_t mode) {
  makeParents(inside);
  writeFile(upper(inside), content, mode);
}

void Sandbox::bind(fs::path source, fs::path target) {
  binds_.emplace_back(std::move(source), std::move(target));
}

ProgramRun Sandbox::run(const std::vector<std::string>& argv, const RunOptions& options) const {
  std::vector<std::string> command = {script.string(), root().string()};
  if (copyPlaces_) command.emplace_back("--copy");
  for (const auto& [source, target] : binds_) {
    command.insert(command.end(), {"--bind", source.string(), target.string()});
  }
  // Ends the sandbox's own options, so that options in `argv` stay with the program.
  command.emplace_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  return runProgram(command, options);
}

mode_t permissions(const fs::path& path) {
  // stat follows links, so a link to nothing gives 0 as well.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace zanto::testing
