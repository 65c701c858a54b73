#include "commands/temporary_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <vector>

#include "support/fake_tools.h"
#include "support/read_back.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

using TemporaryFileTest = testing::FakeToolsTest;

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(TemporaryFileTest, IsNewPrivateAndGoneWithItsOwner) {
  std::string path;
  {
    auto file = TemporaryFile::create(".ps1");
    ASSERT_TRUE(file) << file.error().message;
    path = file.value().path();
    EXPECT_THAT(path, MatchesRegex(temporaryDirectory().string() + "/zanto-(0|[1-9][0-9]*)\\.ps1"));
    EXPECT_EQ(modeOf(path), 0600U);

    ASSERT_TRUE(file.value().finish("Write-Output 1", 0700));
    EXPECT_EQ(modeOf(path), 0700U);
    EXPECT_EQ(testing::readText(path), "Write-Output 1");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(TemporaryFileTest, MovedFileIsRemovedOnceByItsLastOwner) {
  auto file = TemporaryFile::create(".sh");
  ASSERT_TRUE(file);
  const std::string path = file.value().path();
  {
    TemporaryFile moved(std::move(file.value()));
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TemporaryFileTest, EveryFileGetsANameOfItsOwn) {
  std::vector<TemporaryFile> files;
  std::set<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    auto file = TemporaryFile::create(".sh");
    ASSERT_TRUE(file);
    paths.insert(file.value().path());
    files.push_back(std::move(file.value()));
  }
  EXPECT_EQ(paths.size(), 200U);
  EXPECT_EQ(leftovers().size(), 200U);
  files.clear();
  EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace zanto
