#include "commands/leftover_scripts.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/script_file.h"
#include "commands/temporary_file.h"
#include "support/fake_tools.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A child process that holds `path` open for reading until the object goes.
class Holder {
 public:
  explicit Holder(const fs::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char byte = fd >= 0 ? 'y' : 'n';
      (void)::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  [[nodiscard]] bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

class LeftoverScripts : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away to another owner";
  }

  // A regular file `name` in the directory with `mode` (not masked) and `owner`.
  fs::path file(const std::string& name, mode_t mode, uid_t owner = 0, const fs::path& in = {}) {
    const fs::path path = (in.empty() ? directory() : in) / name;
    std::ofstream(path) << "echo lasciato\n";
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  [[nodiscard]] const fs::path& directory() const { return dir_.path(); }
  std::vector<std::string> names() const {
    auto entries = testing::entryNames(directory());
    std::sort(entries.begin(), entries.end());
    return entries;
  }

 private:
  testing::TempDir dir_;
};

TEST_F(LeftoverScripts, RemovesOnlyTheRunnersOwnFilesThatNoProcessHolds) {
  testing::TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void(LeftoverScripts&, const std::string&)> make;
    bool removed;
  };
  const auto plain = [](mode_t mode, uid_t owner = 0) {
    return [mode, owner](LeftoverScripts& test, const std::string& name) { test.file(name, mode, owner); };
  };
  const std::vector<Case> cases = {
      // What the runner leaves: written and executable, or stopped while being written.
      {"zanto-123.sh", plain(0700), true},
      {"zanto-0.bat", plain(0700), true},
      {"zanto-4294967295.ps1", plain(0600), true},
      // The right name on another file.
      {"zanto-5.sh", plain(0644), false},
      {"zanto-6.sh", plain(04700), false},
      {"zanto-7.sh", plain(0700, 1234), false},
      {"zanto-8.sh",
       [&](LeftoverScripts& test, const std::string& name) {
         fs::create_symlink(test.file("zanto-80.sh", 0700, 0, elsewhere.path()), test.directory() / name);
       },
       false},
      {"zanto-9.sh",
       [](LeftoverScripts& test, const std::string& name) { fs::create_directory(test.directory() / name); },
       false},
      {"zanto-12.sh",
       [](LeftoverScripts& test, const std::string& name) {
         const fs::path path = test.directory() / name;
         ASSERT_EQ(::mkfifo(path.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
       },
       false},
      {"zanto-10.sh",
       [](LeftoverScripts& test, const std::string& name) {
         fs::create_hard_link(test.file(name, 0700), test.directory() / "copia");
       },
       false},
      // Names the runner never makes.
      {"zanto-x.sh", plain(0700), false},
      {"zanto-1.sh.bak", plain(0700), false},
      {"zanto-01.sh", plain(0700), false},
      {"zanto-+1.sh", plain(0700), false},
      {"zanto-.sh", plain(0700), false},
      {"zanto-4294967296.sh", plain(0700), false},
      {"zanto-1.txt", plain(0700), false},
      {"zanto-1.SH", plain(0700), false},
      {"Zanto-1.sh", plain(0700), false},
      {"xzanto-1.sh", plain(0700), false},
  };
  std::vector<std::string> expectedRemoved;
  std::vector<std::string> expectedLeft = {"copia", "zanto-11.sh"};
  for (const auto& c : cases) {
    c.make(*this, c.name);
    if (c.removed) {
      expectedRemoved.push_back((directory() / c.name).string());
    } else {
      expectedLeft.push_back(c.name);
    }
  }
  // A script still running under a shell whose agent was stopped.
  const Holder shell(file("zanto-11.sh", 0700));
  ASSERT_TRUE(shell.holding());
  std::sort(expectedLeft.begin(), expectedLeft.end());

  EXPECT_THAT(removeLeftoverScripts(directory()), UnorderedElementsAreArray(expectedRemoved));
  EXPECT_EQ(names(), expectedLeft);
  EXPECT_EQ(testing::readText(elsewhere.path() / "zanto-80.sh"), "echo lasciato\n");
  // Nothing left to do a second time.
  EXPECT_THAT(removeLeftoverScripts(directory()), IsEmpty());
}

// A running agent's file is held by the agent itself, also in the moment
// between its writing and the shell's opening it, when no shell holds it yet:
// another agent starting then leaves it alone.
TEST_F(LeftoverScripts, AFileOfARunningAgentIsNeverTakenForALeftover) {
  const testing::FakeTools tools;  // TMPDIR of its own
  auto created = TemporaryFile::create(".sh");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_THAT(removeLeftoverScripts(tools.temporaryDirectory()), IsEmpty()) << "while being written";
  ASSERT_TRUE(created.value().finish("echo ciao\n", scriptFileMode));
  EXPECT_THAT(removeLeftoverScripts(tools.temporaryDirectory()), IsEmpty()) << "written, before its shell";
  EXPECT_TRUE(fs::exists(created.value().path()));
}

// The directory given by a path through a symbolic link, as TMPDIR may be:
// the held file is still recognised under the link's target.
TEST_F(LeftoverScripts, ADirectoryReachedThroughALinkIsCleanedAndHeldFilesKept) {
  testing::TempDir links;
  const fs::path through = links.path() / "tmp";
  fs::create_directory_symlink(directory(), through);
  file("zanto-1.sh", 0700);
  const Holder shell(file("zanto-2.sh", 0700));
  ASSERT_TRUE(shell.holding());
  EXPECT_THAT(removeLeftoverScripts(through), ElementsAre((through / "zanto-1.sh").string()));
  EXPECT_EQ(names(), std::vector<std::string>{"zanto-2.sh"});
}

TEST_F(LeftoverScripts, AMissingDirectoryRemovesNothing) {
  EXPECT_THAT(removeLeftoverScripts(directory() / "missing"), IsEmpty());
}

}  // namespace
}  // namespace zanto
