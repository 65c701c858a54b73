#include "base/exclusive_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/read_back.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

using testing::readText;

std::vector<std::string> sortedNames(const fs::path& directory) {
  std::vector<std::string> names = testing::entryNames(directory);
  std::sort(names.begin(), names.end());
  return names;
}

class ExclusiveFileTest : public ::testing::Test {
 protected:
  // The names in `names`, one an attempt, the last one again once they run out.
  static std::function<std::string(std::uint32_t)> namesFrom(std::vector<fs::path> names, int& asked) {
    return [names = std::move(names), &asked](std::uint32_t) {
      const auto at = std::min<std::size_t>(static_cast<std::size_t>(asked++), names.size() - 1);
      return names[at].string();
    };
  }

  testing::ScopedUmask mask_{022};
  testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

// Nobody else's file is opened, written or removed: neither one standing
// under a name drawn, nor the target of a link planted under one.
TEST_F(ExclusiveFileTest, ATakenNameIsPassedOverAndLeftAsItWas) {
  std::ofstream(root_ / "taken") << "theirs";
  fs::create_symlink(root_ / "victim", root_ / "link");
  int asked = 0;
  {
    ExclusiveFile file;
    ASSERT_TRUE(
        file.create(namesFrom({root_ / "taken", root_ / "link", root_ / "fresh"}, asked), 0640, 5).ok());
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(file.path(), (root_ / "fresh").string());
    struct stat info {};
    ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_EQ(info.st_size, 0);
  }
  EXPECT_EQ(sortedNames(root_), (std::vector<std::string>{"link", "taken"}));
  EXPECT_EQ(readText(root_ / "taken"), "theirs");
  EXPECT_FALSE(fs::exists(root_ / "victim"));
}

TEST_F(ExclusiveFileTest, AFailedCreateSaysWhyAndRemovesNothing) {
  std::ofstream(root_ / "taken") << "theirs";
  int asked = 0;
  {
    ExclusiveFile file;
    const Status created = file.create(namesFrom({root_ / "taken"}, asked), 0600, 4);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().errorNumber, EEXIST);
    EXPECT_EQ(created.error().message, "open " + (root_ / "taken").string() + ": File exists");
    EXPECT_EQ(asked, 4);
  }
  EXPECT_EQ(readText(root_ / "taken"), "theirs");

  // Any other failure is not worth another name.
  asked = 0;
  ExclusiveFile file;
  const Status created = file.create(namesFrom({root_ / "missing" / "x"}, asked), 0600, 4);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().errorNumber, ENOENT);
  EXPECT_EQ(asked, 1);
}

TEST_F(ExclusiveFileTest, ACommittedFileTakesTheTargetsPlaceAndStays) {
  std::ofstream(root_ / "target") << "old";
  int asked = 0;
  {
    ExclusiveFile file;
    ASSERT_TRUE(file.create(namesFrom({root_ / ".target.tmp"}, asked), 0600, 1).ok());
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    ExclusiveFile moved(std::move(file));
    ASSERT_TRUE(moved.commit(root_ / "target").ok());
  }
  EXPECT_EQ(sortedNames(root_), std::vector<std::string>{"target"});
  EXPECT_EQ(readText(root_ / "target"), "new");

  // A commit that fails leaves the target and, once its owner goes, no temporary.
  fs::create_directories(root_ / "busy" / "inside");
  {
    ExclusiveFile file;
    ASSERT_TRUE(file.create(namesFrom({root_ / ".busy.tmp"}, asked), 0600, 1).ok());
    EXPECT_EQ(file.commit(root_ / "busy").error().message,
              "rename " + (root_ / "busy").string() + ": Is a directory");
  }
  EXPECT_EQ(sortedNames(root_), (std::vector<std::string>{"busy", "target"}));
}

}  // namespace
}  // namespace zanto
